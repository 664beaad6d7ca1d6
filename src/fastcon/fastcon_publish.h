// Publications of the fastcon service on the local bus, and the hooks through
// which it reaches services above it.
//
// Every publication is a bus payload {"mac","sub","mid","plaintext"} in a
// package envelope (cid = host MAC, i = 0) on the local MQTT broker, except
// the device status, whose body goes under the home key (cid = home MAC, i = 0,
// tcid = the device, or switch channel, it reports). None is made under a lock.
//
// Tests install an observer that sees every publication (topic, sub, mid and
// the plaintext JSON) before it is handed to the broker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fastcon/fastcon_db.h"

// "/online": {"t":"connect","onlineSub":[...],"offlineSub":[...]}.
void fastcon_online_event_send(const std::vector<host_fastcon_devcie_info_t>& recs);
// Device status from a normalised status frame; `flag` 0 for a real report,
// 2 for an assumed one. 0, or -1 when nothing was published.
int fastcon_host_status_event_send(const host_fastcon_devcie_info_t& rec, const uint8_t* frame, int len, int flag);
// Scene results on "scene/resp", "scene/bind/resp" (r 300: {"r":300} alone)
// and "scene/unbind/resp".
void fastcon_scene_set_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r);
void fastcon_scene_bind_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r);
void fastcon_scene_unbind_status_event_send(const host_fastcon_devcie_info_t& rec, const char* reqId, int r);
// Panel scene ids on "/linkpad/scenebroadcast" and "/linkpad2/scenebroadcast".
void fastcon_linkpad_sceneid_send(uint32_t id);
void fastcon_linkpad2_sceneid_send(uint32_t id);
// Pairing result on "/fastcon/pair": 1 success, 0 fail.
void fastcon_pair_send(int v);
// Scene lock release on "/parameter", only when both locks are 0 and the last
// lock1 differs from 0.
void fastcon_scene_lock_send(int lock1, int lock2);
// "/scene/lock3" while the third lock is set; then clears it.
void fastcon_scene_lock3_send(int v);

// ---- status message list ---------------------------------------------------
// Ready JSON status texts (assumed states of multi-gang switches). Each 100 ms
// tick publishes at most one on "/jsonStatus/<home>/<its cid>", in the
// home-key envelope of every device status.
// Bounded: a push onto a full list is refused (logged).
void fastcon_status_list_push(const std::string& text);
// Publishes the oldest text; false when the list was empty.
bool fastcon_status_list_publish_one();
size_t fastcon_status_list_count();

// ---- observer and hooks ---------------------------------------------------

struct fastcon_publication_t {
  std::string topic;
  std::string sub;
  std::string mid;
  std::string plaintext;  // the JSON text before encryption
};
// Null removes it.
void fastcon_publish_set_observer(std::function<void(const fastcon_publication_t&)> observer);

// Hooks into services above the fastcon service, installed at start-up:
// the host's default-scene handling of a panel scene id, and the factory
// test node's report of a test key (kind, n). Unset hooks do nothing.
struct fastcon_hooks_t {
  std::function<void(uint32_t scene_id)> default_scene;
  std::function<void(int kind, int n)> factory_scene;
};
void fastcon_hooks_set(fastcon_hooks_t hooks);
fastcon_hooks_t fastcon_hooks();
