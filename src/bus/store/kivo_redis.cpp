// The scene and room store on Redis: connecting, the scan script with its
// cursor, the room reload and the start-up check of the append-only file.
// See kivo_redis.h.
#include "bus/store/kivo_redis.h"

#include <strings.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/kivo_events.h"
#include "bus/store/kivo_redis_internal.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_shell.h"

namespace {

std::mutex g_server_lock;
std::string g_address = "127.0.0.1";
int g_port = 6379;

// One room read from the store.
struct room_t {
  uint32_t id, sid;
  std::string name;
};

}  // namespace

void kivo_redis_set_server_for_test(const char* address, int port) {
  std::lock_guard<std::mutex> g(g_server_lock);
  g_address = address ? address : "127.0.0.1";
  g_port = port > 0 ? port : 6379;
}

// Only a null reply and an error reply are rejected; every other type passes, so callers check the
// reply's type and shape themselves.
int check_reply(const redisReply* reply) {
  if (!reply) {
    KIVO_LOGW("Error: NULL reply\n");
    return -1;
  }
  if (reply->type == REDIS_REPLY_ERROR) {
    KIVO_LOGW("Error: %s\n", reply->str ? reply->str : "");
    return -1;
  }
  return 0;
}

// The file is read in 4096-byte chunks until fread returns 0. An empty file gives "" just as an
// unopenable one does, and both callers treat "" as having no script.
std::string read_lua_file(const char* path) {
  kivo_file_ptr f(path ? fopen(path, "rb") : nullptr);
  if (!f) {
    KIVO_LOGW("Couldn't open file -->%s\n", path ? path : "");
    return "";
  }
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  return text;
}

// The same 2-second timeout bounds the connect and, through redisSetTimeout, each later command on
// this context. Every early return drops `c`, so the context is freed on each failing path.
kivo_redis_ctx_ptr connect_local_redis_service(const char* address, int port) {
  const timeval timeout{2, 0};
  kivo_redis_ctx_ptr c(redisConnectWithTimeout(address, port, timeout));
  if (!c) {
    KIVO_LOGW("Connection error: can't allocate redis context\n");
    return nullptr;
  }
  if (c->err) {
    KIVO_LOGW("Connection error: %s\n", c->errstr);
    return nullptr;
  }
  (void)redisSetTimeout(c.get(), timeout);
  const std::string psw = product_get_redispsw();
  kivo_redis_reply_ptr auth(static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", psw.c_str())));
  if (check_reply(auth.get()) != 0) return nullptr;
  // AUTH must answer with the status "OK", in any letter case, while PING below must answer with
  // exactly "PONG".
  if (auth->type != REDIS_REPLY_STATUS || !auth->str || strcasecmp(auth->str, "OK") != 0) {
    KIVO_LOGW("AUTH failed: %s\n", auth->str ? auth->str : "");
    return nullptr;
  }
  KIVO_LOGI("redis auth successful\n");
  kivo_redis_reply_ptr ping(static_cast<redisReply*>(redisCommand(c.get(), "PING")));
  if (!ping) {
    KIVO_LOGW("Command execution error\n");
    return nullptr;
  }
  if (ping->type == REDIS_REPLY_ERROR) {
    KIVO_LOGW("Error\n");
    return nullptr;
  }
  if (ping->type != REDIS_REPLY_STATUS || !ping->str || strcmp(ping->str, "PONG") != 0) {
    KIVO_LOGW("Unexpected reply type: %d\n", ping->type);
    return nullptr;
  }
  return c;
}

// The address is copied under the lock and the connect runs outside it, so a slow or timing-out
// connect never holds g_server_lock.
kivo_redis_ctx_ptr redis_connect_configured() {
  std::string address;
  int port;
  {
    std::lock_guard<std::mutex> g(g_server_lock);
    address = g_address;
    port = g_port;
  }
  return connect_local_redis_service(address.c_str(), port);
}

// Each call asks the script for one page from `cursor`, hands the page to `consumer`, and
// continues with the cursor the script returned until that cursor is 0.
int redis_scan(redisContext* c, const std::string& script, const char* pattern,
               const std::function<bool(const cJSON*)>& consumer) {
  unsigned long cursor = 0;
  // The cap of 100000 pages makes a cursor that never returns to 0 end in -1 instead of looping
  // forever.
  for (int pages = 0; pages < 100000; ++pages) {
    kivo_redis_reply_ptr r;
    // Each page is tried at most twice, 50 ms apart. A null reply and an error reply both count as
    // a failed try.
    for (int attempt = 0; attempt < 2 && !r; ++attempt) {
      if (attempt) kivo_clock_sleep_ms(50);
      // The script gets no keys and three arguments: 0, the current cursor and the key pattern.
      r.reset(static_cast<redisReply*>(redisCommand(c, "EVAL %s 0 %lu %lu %s", script.c_str(), 0UL, cursor, pattern)));
      if (check_reply(r.get()) != 0) r.reset();
    }
    if (!r) return -1;
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || !r->element[0] ||
        (r->element[0]->type != REDIS_REPLY_STRING && r->element[0]->type != REDIS_REPLY_INTEGER)) {
      KIVO_LOGW("scan reply of an unexpected shape (type %d)\n", r->type);
      return -1;
    }
    const redisReply* next = r->element[0];
    char* end = nullptr;
    // The cursor may come as an integer or as decimal text. Text such as "12x" or "" is rejected
    // because strtoul must consume the whole string.
    cursor = next->type == REDIS_REPLY_INTEGER ? static_cast<unsigned long>(next->integer) : strtoul(next->str, &end, 10);
    if (next->type == REDIS_REPLY_STRING && (end == next->str || *end)) {
      KIVO_LOGW("scan cursor is not a number: %s\n", next->str);
      return -1;
    }
    const redisReply* data = r->element[1];
    // A data element that is not a string, or text that does not parse as JSON, skips only this
    // page. Only a consumer returning true ends the scan early.
    if (data && data->type == REDIS_REPLY_STRING) {
      kivo_cjson_ptr j(cJSON_ParseWithLength(data->str, data->len));
      if (j && consumer(j.get())) return 0;
    }
    if (cursor == 0) return 0;
  }
  KIVO_LOGW("scan of %s did not end\n", pattern);
  return -1;
}

int get_roomlist_from_reids() {
  // The script first: without it there is nothing to ask the server.
  const std::string script = read_lua_file(kivo_path(KIVO_PATH_HOST_LUA));
  if (script.empty()) {
    KIVO_LOGW("script is null\n");
    return -1;
  }
  kivo_redis_ctx_ptr c = redis_connect_configured();
  if (!c) {
    KIVO_LOGW("redis_handle is null\n");
    return -1;
  }
  // The rooms are read whole first, so a failed reload leaves the table as it was.
  std::vector<room_t> rooms;
  // The consumer always returns false, so every page of "room*" records is read.
  const int rc = redis_scan(c.get(), script, "room*", [&](const cJSON* page) {
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, page) {
      const cJSON* name = cJSON_GetObjectItemCaseSensitive(e, "room_name");
      const cJSON* fid = cJSON_GetObjectItemCaseSensitive(e, "fake_id");
      const cJSON* rid = cJSON_GetObjectItemCaseSensitive(e, "room_id");
      // A record with an empty or non-string name, a non-numeric id, or a negative id is logged
      // and skipped. Later records are still read.
      if (!cJSON_IsString(name) || !*name->valuestring || !cJSON_IsNumber(fid) || !cJSON_IsNumber(rid) ||
          fid->valuedouble < 0 || rid->valuedouble < 0) {
        KIVO_LOGW("json_name or json_id or json_sid is null\n");
        continue;
      }
      // Once KIVO_ROOM_MAX rooms are held, further valid records are dropped without a log.
      if (rooms.size() < static_cast<size_t>(KIVO_ROOM_MAX))
        rooms.push_back({static_cast<uint32_t>(rid->valuedouble), static_cast<uint32_t>(fid->valuedouble),
                         name->valuestring});
    }
    return false;
  });
  // The connection is closed before the registry lock is taken, so no Redis call runs under that
  // lock.
  c.reset();
  if (rc != 0) return -1;
  kivo_cjson_ptr list(cJSON_CreateArray());
  {
    auto lock = product_registry_lock();
    dev_roomlist_t* table = product_get_host_list()->roomlist;
    // Every slot is cleared first, so slots past the new room count do not keep rooms from an
    // earlier reload.
    for (int i = 0; i < KIVO_ROOM_MAX; ++i) table[i] = dev_roomlist_t{};
    for (size_t i = 0; i < rooms.size(); ++i) {
      table[i].id = rooms[i].id;
      table[i].sId = rooms[i].sid;
      // snprintf cuts a name that is too long to fit the field. The JSON below is built from the
      // table copy, so the posted list matches what the table holds.
      snprintf(table[i].name, sizeof table[i].name, "%s", rooms[i].name.c_str());
      cJSON* o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "id", table[i].id);
      cJSON_AddNumberToObject(o, "sId", table[i].sId);
      cJSON_AddStringToObject(o, "name", table[i].name);
      cJSON_AddItemToArray(list.get(), o);
    }
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(list.get()));
  if (!text) kivo_progress_exit("malloc failed!!!");
  KIVO_LOGI("the roomlist is:%s\n", text.get());
  // The copy goes with the event. In kivo_event_cb the HTTP room-info event's text is freed by the
  // dispatcher after its handler runs. If the post fails, the copy is freed here and the function
  // still returns 0.
  char* ctx = strdup(text.get());
  if (!ctx) kivo_progress_exit("malloc failed!!!");
  if (kivo_event_loop_send(KIVO_EVENT_HTTP_ROOM_INFO, ctx) != 0) {
    free(ctx);
    KIVO_LOGW("room list could not be posted\n");
  }
  return 0;
}

int redis_checking() {
  const char* manifest = kivo_path(KIVO_PATH_REDIS_AOF_MANIFEST);
  struct stat st {};
  // With no manifest there is nothing to check, so the tool never runs and the result is 0.
  if (stat(manifest, &st) != 0) return 0;
  std::string out;
  const int status = kivo_run_argv({"redis-check-aof", manifest}, &out);
  // The tool says "error" or "not valid" about a damaged file, and fails.
  if (out.find("error") == std::string::npos && out.find("not valid") == std::string::npos && status == 0) return 0;
  KIVO_LOGW("redis  aof  file is error!!!\n");
  KIVO_LOGI("redis-check-aof --fix %s (answering y)\n", manifest);
  // The repair prompts for confirmation, which the "y\n" written to the tool's input answers.
  const int fixed = kivo_run_argv_input({"redis-check-aof", "--fix", manifest}, "y\n", &out);
  KIVO_LOGI("%s\n", out.c_str());
  // A repair counts only when the output says "Successfully" and the tool exits with 0.
  if (out.find("Successfully") != std::string::npos && fixed == 0) {
    KIVO_LOGI("fix successful\n");
    return 0;
  }
  KIVO_LOGW("fix failure\n");
  return -1;
}
