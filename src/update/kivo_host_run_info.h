// The host run information reported in the host status: its address, the
// installed version of its own plug-in ("V1.00.16" without a record), 1 for
// CAN / RS-485 when such devices are registered and not all offline, the
// cloud link flag and the system status (1 while the host runs).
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
// The cloud link flag reported as "net": set from the cloud client's
// "mqtt/connect" notices on the bus (1 connected, 0 not).
void set_host_net(int connected);
// Answers the mini app's host information request ("host/info/request") on
// "host/info/resp": devMap, devModel, ipv4, ver, soVer, can, 485, net,
// systemStatus and runTime in the columns form. 0 or -1.
int hostInfo_response_publish();
int get_host_systemStatus_info();
