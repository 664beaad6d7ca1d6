// The host run information reported in the host status (CAN and RS-485
// state, addresses, plug-in versions, system status).
#pragma once

#include <string>

// Refreshes the reported record. 0 or -1.
int set_host_run_info();
// Takes a fresh reading and compares it with the reported record; on a
// difference refreshes the record and returns 1, else 0.
int compare_host_run_info();
// Fields of the reported record.
std::string get_host_sover_info();
int get_host_can_info();
int get_host_485_info();
int get_host_net_info();
int get_host_systemStatus_info();
// Minutes the host has run (0 until the first minute passed).
int get_host_run_minutes();
