// Shared steps of the bus publications (not for other modules).
#pragma once

#include <cjson/cJSON.h>

#include <string>

#include "model/registry/kivo_devtypes.h"

// Wraps the text `pack_text` in an envelope (cid, tcid, uid 0, i; see
// event_msg_package_aseemble for what "i" does to it) and queues it on
// `topic`. Logs "publish package". 0 or -1.
int bus_publish_text(const char* topic, const std::string& cid, const std::string& tcid, int i,
                     const std::string& pack_text, int retain);
// Prints `pack` (taken over), wraps it in an envelope (cid, tcid, uid 0, i)
// and queues it on `topic`. Logs "publish package". 0 or -1.
int bus_publish_pack(const char* topic, const std::string& cid, const std::string& tcid, int i, cJSON* pack,
                     int retain);
// Wraps `plaintext` (taken over) in a bus payload and publishes it; the
// envelope's "cid" is `mac` and "tcid" `sub`.
int bus_publish_payload(const char* topic, const std::string& mac, const std::string& sub, const std::string& mid,
                        cJSON* plaintext, int i, int retain);
// The device-information body of `subdev`.
cJSON* bus_devinfo_body(const kivo_subdev_list* subdev, int isnewly);
// "PREFIX/HOME/MAC" with the home MAC.
std::string bus_home_topic(const char* prefix, const char* mac = nullptr);
