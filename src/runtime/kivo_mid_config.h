// The per-model configuration ("mid_config.json"): a JSON object keyed by
// model id, each value holding "type_value", "class_value" and other per-model
// settings.
//
// The document is published as an immutable shared snapshot: an update builds
// a new one and swaps it in under a lock; a reader keeps the snapshot it got
// for as long as it looks into it, so a reload on another thread never frees a
// document that is being read. Never modify the returned document.
#pragma once

#include <cjson/cJSON.h>

#include <memory>

// Reads and parses the file. Unreadable or empty: "read is fail form %s", -1,
// the document in force is unchanged. Not JSON: the document becomes null,
// "!!!!mid config parse to json failed!!!!", -1. 0 on success.
int kivo_mid_config_init();
// Reloads the file; on failure the previous document stays in force
// ("mid configuration update failed", -1); success logs "mid configuration
// update successed", 0.
int kivo_mid_config_update();
// The document in force, or null when none was loaded.
std::shared_ptr<const cJSON> get_mid_config_json();
// Drops the document (tests, resets).
void kivo_mid_config_clear();
