// The host and home-host status reports to the cloud (over the bus's status
// relay), and the thread that republishes the host status when its run
// information changed.
#pragma once

// Posts the event that refreshes the run information and sends the host and
// home-host status. 0 or -1.
int kivo_host_status_upload_mqtt();
// Host status report {"opt":[...],"p":[...]} published as the status of the
// host (its MAC, the home key). `download` is reported as "restore_download";
// with IsAddFiledid the restore file id is added. The publish result (-1 when
// the report cannot be built).
int update_host_mqtt_status(int download, int IsAddFiledid);
// The home-host status report (the home MAC, identity fields only).
int update_homeHost_mqtt_status();
// Starts the thread that republishes the host status every 30 s when its run
// information changed (once the first status was sent). 0 or -1.
int update_host_jsonstatus_timer_pthread();

// Set once the first host status has been sent.
void kivo_first_send_hostStatus_set(bool sent);
bool kivo_first_send_hostStatus_get();
