// The three message layers of the local event bus.
//
//  - bus payload {"mac","sub","mid","plaintext"}: what an event says;
//  - package envelope {"cid","tcid","uid","t":"pack","i","pack"}: how a
//    payload travels over the local MQTT broker, its "pack" encrypted by the
//    key selector "i";
//  - broker request: what the Unix-socket event broker takes (subscription
//    and publish requests).
//
// Member order is part of the wire format (peers compare texts), so every
// builder adds its members in one fixed order. Each builder returns a new
// JSON object owned by the caller; objects handed in become part of it (and
// are released by the builder when it fails).
#pragma once

#include <cjson/cJSON.h>

#include <string>

// The fixed key of envelopes sent with "i" 1.
inline constexpr const char* KIVO_BUS_FIXED_KEY = "Wq5NdT%7k3Lz#vRj";

// Columns form {"cols":cols,"dat":dat}; null when either is missing.
cJSON* event_msg_plaintext_aseemble(cJSON* cols, cJSON* dat);
// Bus payload; null strings become "", a null plaintext fails.
cJSON* event_msg_payload_aseemble(const char* mac, const char* sub, const char* mid, cJSON* plaintext);
// Broker publish request {"type","topic","payload","source","cmd","retain"}.
cJSON* event_msg_send_aseemble(int type, const char* topic, cJSON* payload, const char* source, const char* cmd,
                               bool retain);
// Broker subscription request {"type","topicFilter","cmd":"sub"}.
cJSON* event_msg_sub_aseemble(const char* type, const char* topic_filter);
// Package envelope around the text `pack`, encrypted by selector `i`: 0 the
// home key when `cid` is the home MAC, else the host random key; 1 the fixed
// bus key; 2 `pack` as it is (the caller may have encrypted it with a device
// key). Null when `pack` is null, `i` is outside 0..2 or encryption fails.
cJSON* event_msg_package_aseemble(const char* cid, int i, const char* tcid, int uid, const char* pack);

// The key of selector `i` for an envelope sent by `cid` (empty for 2).
std::string event_msg_send_key(const char* cid, int i);
// Unformatted text of `o` (empty when printing fails).
std::string event_msg_print(const cJSON* o);
