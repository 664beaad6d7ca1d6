// The health snapshot: what the daemon holds and drops, for an operator in
// the field, read without a debugger through a root-only Unix socket
// (kivo_path(KIVO_PATH_HEALTH_SOCK), folder 0700, socket 0600; only root or
// the daemon's own user is answered).
//
// One connection gets one JSON object and is closed:
//   {"version","commit","uptime_s","threads",
//    "registry":{"devices","online","kinds":{KIND:{"devices","online"}}},
//    "queues":{NAME:{"depth","high_water","drops"}}, "mqtt":{"cloud":{...},"local":{...}},
//    "udp":{...}, "tcp":{...}, "radio":{...},
//    "warnings":[the last warning lines, oldest first]}
// Every number under "queues", "mqtt", "udp", "tcp" and "radio" is a
// named counter (runtime/kivo_stats.h), nested by the dots of its name;
// "mqtt.cloud.state" is 2 while connected, 0 otherwise.
#pragma once

#include <string>

// The snapshot as unformatted JSON text.
std::string kivo_health_snapshot();
// Starts the thread "health_server" listening on the health socket. 0 or -1.
int kivo_health_server_start();
// Stops it and removes the socket (tests).
void kivo_health_server_stop_for_test();
