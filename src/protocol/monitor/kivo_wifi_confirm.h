// The Wi-Fi connection confirmation that answers the phone over BLE after
// provisioning.
#pragma once

// Starts "kivo_wifi_connect_confirm_task" unless one runs: polls the Wi-Fi
// state once a second for up to 60 s and answers "bleinfo" over BLE with the
// outcome, then switches Wi-Fi off when the Ethernet carrier is up. 0, or -1
// when the thread cannot start.
int kivo_wifi_connect_confirm();
bool kivo_wifi_connect_confirm_running();
