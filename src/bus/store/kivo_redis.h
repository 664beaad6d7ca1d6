// The scene and room store: the home's scenes and rooms, kept by other
// processes of the board in the local Redis database.
//
//  - scene_touch_status_push_handle(): a touched scene is looked up and, for
//    each fastcon light it drives, an expected ("fake") status is published
//    3 s later, because those lights do not report their new state;
//  - get_roomlist_from_reids(): the host's room table reloaded from Redis;
//  - redis_checking(): the start-up check (and repair) of Redis's
//    append-only file.
//
// Each lookup opens its own connection (AUTH with the host's Redis password,
// then PING) and closes it on every path. Scans run the Lua script
// "/data/hestora/host.lua" with EVAL and follow its cursor; each reply must be
// [next cursor, JSON text]; any other shape is an error, not a crash.
#pragma once

#include <cjson/cJSON.h>
#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <string>

struct kivo_redis_ctx_deleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using kivo_redis_ctx_ptr = std::unique_ptr<redisContext, kivo_redis_ctx_deleter>;
struct kivo_redis_reply_deleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using kivo_redis_reply_ptr = std::unique_ptr<redisReply, kivo_redis_reply_deleter>;

// Start-up check of the append-only file. 0, or -1 when a repair failed.
int redis_checking();
// Starts the thread that publishes pending fake statuses when due (once). 0 or -1.
int false_status_push_thread();
// A scene was touched: `data` holds "subSceneID" or "linksceneid". 0 or -1.
int scene_touch_status_push_handle(const cJSON* data);
// Reloads the room table from the "room*" records. 0 or -1.
int get_roomlist_from_reids();

// A connected and authenticated connection, or null (logged).
kivo_redis_ctx_ptr connect_local_redis_service(const char* address, int port);
// 0 for a usable reply, -1 for none or an error reply (logged).
int check_reply(const redisReply* reply);
// The whole script file, or "" (logged) when it cannot be read.
std::string read_lua_file(const char* path);

// Pending fake statuses (tests and diagnostics).
int fastcon_false_status_count();
// Test support: the server address (default 127.0.0.1:6379), and stopping
// the fake-status thread with its list emptied.
void kivo_redis_set_server_for_test(const char* address, int port);
void false_status_stop_for_test();
