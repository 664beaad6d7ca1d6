// Upload of every online device's status over MQTT, started when the cloud
// MQTT connection comes up (one detached thread, the devices 100 ms apart).
#pragma once

// Starts the upload (thread "mqtt_upload_all_devices_status"). 0, or -1
// while one is running.
int mqtt_upload_all_devices_status_thread();
// Test support: true while an upload runs.
bool kivo_status_upload_running();
