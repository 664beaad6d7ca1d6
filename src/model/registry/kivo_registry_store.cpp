// The registry kept across restarts. See kivo_registry_store.h.
#include "model/registry/kivo_registry_store.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

std::mutex g_lock;
std::condition_variable g_cv;
// Set by kivo_registry_changed and cleared by the saver before it saves, so several changes
// between saves collapse into one save.
bool g_dirty = false;     // guarded by g_lock
bool g_stop = false;      // guarded by g_lock
std::thread g_saver;      // guarded by g_lock
// Counts save attempts, failed ones included, since the saver ignores the result.
std::atomic<int> g_saves{0};
// While set, kivo_registry_changed ignores changes, so restoring the file schedules no saves of
// its own.
std::atomic<bool> g_loading{false};

cJSON* device_json(const kivo_subdev_list_t* e) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "mac", e->mac);
  cJSON_AddNumberToObject(o, "type", e->dev_type);
  cJSON_AddStringToObject(o, "mid", e->mid);
  cJSON_AddNumberToObject(o, "macId", e->macId);
  cJSON_AddNumberToObject(o, "roomId", e->roomId);
  cJSON_AddStringToObject(o, "name", e->name);
  cJSON_AddStringToObject(o, "noteName", e->noteName);
  cJSON_AddStringToObject(o, "hid", e->hid);
  cJSON_AddStringToObject(o, "ver", e->ver);
  cJSON_AddStringToObject(o, "vender", e->vender);
  cJSON_AddStringToObject(o, "key", e->key);
  cJSON_AddNumberToObject(o, "register", e->f_register);
  // The devExt member is left out when the device has none; restore_device treats it as optional.
  if (e->devExt) cJSON_AddStringToObject(o, "devExt", e->devExt);
  return o;
}

// The registry as the file's text, taken under the registry lock.
std::string snapshot() {
  kivo_cjson_ptr root(cJSON_CreateObject());
  cJSON* rooms = cJSON_AddArrayToObject(root.get(), "rooms");
  cJSON* devices = cJSON_AddArrayToObject(root.get(), "devices");
  {
    auto registry = product_registry_lock();
    const kivo_host_info_t* h = product_get_host_list();
    // Rooms are read in slot order up to the first empty name; slots after a gap are not written.
    for (int i = 0; i < KIVO_ROOM_MAX && h->roomlist[i].name[0] != '\0'; i++) {
      cJSON* r = cJSON_CreateObject();
      cJSON_AddNumberToObject(r, "id", h->roomlist[i].id);
      cJSON_AddNumberToObject(r, "sId", h->roomlist[i].sId);
      cJSON_AddStringToObject(r, "name", h->roomlist[i].name);
      cJSON_AddItemToArray(rooms, r);
    }
    product_subdev_for_each_locked([devices](kivo_subdev_list* e) {
      // Mini-app entries are left out, and restore_device refuses type 5 as well.
      if (e->dev_type != DEV_TYPE_MINIPRO && strcmp(e->mac, "miniApp") != 0)
        cJSON_AddItemToArray(devices, device_json(e));
      return true;
    });
  }
  // The text is printed after the registry lock is released. A print failure gives an empty
  // string, which product_registry_save treats as failure.
  kivo_cjson_text text(cJSON_PrintUnformatted(root.get()));
  return text ? text.get() : std::string();
}

// A string member that fits `size` bytes with its terminator.
bool take_text(const cJSON* o, const char* name, char* out, size_t size, bool required) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
  if (!v) return !required;
  // A member that is present but not a string fails even when optional. For `mac` (17 bytes), a
  // 16-character text fits and a 17-character one is refused.
  if (!cJSON_IsString(v) || strlen(v->valuestring) >= size) return false;
  memcpy(out, v->valuestring, strlen(v->valuestring) + 1);
  return true;
}

// A number member in [lo, hi].
bool take_number(const cJSON* o, const char* name, double lo, double hi, double* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
  // A missing member fails the number check, so every number taken this way is required.
  if (!cJSON_IsNumber(v) || !std::isfinite(v->valuedouble) || v->valuedouble < lo || v->valuedouble > hi)
    return false;
  *out = v->valuedouble;
  return true;
}

// One device of the file into the registry; false when it fails its checks.
bool restore_device(const cJSON* o) {
  kivo_subdev_list_t rec{};
  double type = 0, macId = 0, room = 0, reg = 0;
  // `type` must be 1..14, and 5 is refused below. Missing optional texts stay empty from the
  // zeroed record. `mid` here may hold 15 characters.
  const bool ok = cJSON_IsObject(o) && take_text(o, "mac", rec.mac, sizeof rec.mac, true) && rec.mac[0] != '\0' &&
                  take_number(o, "type", 1, DEV_TYPE_MJGATEWAY, &type) &&
                  take_number(o, "macId", -2147483648.0, 2147483647.0, &macId) &&
                  take_number(o, "roomId", 0, 4294967295.0, &room) &&
                  take_number(o, "register", SERVER_UNREGISTER, SERVER_RELEASE, &reg) &&
                  take_text(o, "mid", rec.mid, sizeof rec.mid, true) &&
                  take_text(o, "key", rec.key, sizeof rec.key, true) &&
                  take_text(o, "name", rec.name, sizeof rec.name, false) &&
                  take_text(o, "noteName", rec.noteName, sizeof rec.noteName, false) &&
                  take_text(o, "hid", rec.hid, sizeof rec.hid, false) &&
                  take_text(o, "ver", rec.ver, sizeof rec.ver, false) &&
                  take_text(o, "vender", rec.vender, sizeof rec.vender, false);
  if (!ok || static_cast<int>(type) == DEV_TYPE_MINIPRO) return false;
  rec.dev_type = static_cast<dev_type_t>(type);
  rec.macId = static_cast<int32_t>(macId);
  rec.roomId = static_cast<uint32_t>(room);
  rec.f_register = static_cast<register_flag_t>(reg);
  // A restored device starts offline with no socket until it is heard from again.
  rec.dev_socket.fd = -1;
  rec.online = 0;
  const cJSON* ext = cJSON_GetObjectItemCaseSensitive(o, "devExt");
  if (cJSON_IsString(ext)) {
    rec.devExt = strdup(ext->valuestring);
    if (!rec.devExt) return false;
  }
  bool added;
  {
    // The registry lock is taken per device, only around the add.
    auto registry = product_registry_lock();
    added = product_add_subdev_to_host(&rec) != nullptr;
  }
  free(rec.devExt);  // still ours when the registry did not take it
  return added;
}

// Valid rooms fill slots from 0 without gaps; for [valid, nameless, valid], slots 0 and 1 are
// filled. Slots past the count are not cleared, and at most 200 rooms are kept.
int restore_rooms(const cJSON* rooms) {
  int n = 0;
  auto registry = product_registry_lock();
  kivo_host_info_t* h = product_get_host_list();
  const cJSON* r = nullptr;
  cJSON_ArrayForEach(r, rooms) {
    if (n >= KIVO_ROOM_MAX) break;
    dev_roomlist_t room{};
    double id = 0, sid = 0;
    if (!take_number(r, "id", 0, 4294967295.0, &id) || !take_number(r, "sId", 0, 4294967295.0, &sid) ||
        !take_text(r, "name", room.name, sizeof room.name, true) || room.name[0] == '\0')
      continue;
    room.id = static_cast<uint32_t>(id);
    room.sId = static_cast<uint32_t>(sid);
    h->roomlist[n++] = room;
  }
  return n;
}

void saver_main() noexcept {
  pthread_setname_np(pthread_self(), "registry_store");
  std::unique_lock<std::mutex> l(g_lock);
  for (;;) {
    // g_dirty is tested before g_stop, so a save still pending when stop is asked runs before the
    // thread exits.
    g_cv.wait(l, [] { return g_dirty || g_stop; });
    if (g_dirty) {
      g_dirty = false;
      // g_lock is released during the save so kivo_registry_changed never waits on a write. A
      // change made meanwhile sets g_dirty again, and the loop saves once more.
      l.unlock();
      (void)product_registry_save();
      g_saves.fetch_add(1);
      l.lock();
      continue;
    }
    if (g_stop) return;
  }
}

}  // namespace

int product_registry_load() {
  const std::string path = kivo_path(KIVO_PATH_DEVLIST_FILE);
  (void)kivo_file_remove_stale_temporaries(path.c_str());
  std::string text;
  // A missing or unreadable file is not an error: it returns 0 devices.
  if (kivo_file_read_string(path.c_str(), &text) != 0) return 0;
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  const cJSON* rooms = cJSON_GetObjectItemCaseSensitive(root.get(), "rooms");
  const cJSON* devices = cJSON_GetObjectItemCaseSensitive(root.get(), "devices");
  // Unparsable text gives a null root, whose lookups fail here too, so the result is -1.
  if (!cJSON_IsArray(rooms) || !cJSON_IsArray(devices)) {
    KIVO_LOGW("device list file of %zu bytes is not a device list, ignored\n", text.size());
    return -1;
  }
  g_loading.store(true);
  // Rooms are restored before devices.
  const int room_count = restore_rooms(rooms);
  int restored = 0, skipped = 0;
  const cJSON* d = nullptr;
  cJSON_ArrayForEach(d, devices) {
    if (restore_device(d)) restored++;
    else skipped++;
  }
  g_loading.store(false);
  KIVO_LOGI("device list restored: %d devices, %d rooms, %d entries skipped\n", restored, room_count, skipped);
  return restored;
}

int product_registry_save() {
  // The snapshot takes the registry lock; the file write runs after it is released.
  const std::string text = snapshot();
  if (text.empty()) return -1;
  const std::string path = kivo_path(KIVO_PATH_DEVLIST_FILE);
  if (kivo_file_write_atomic(path.c_str(), text.data(), text.size()) != 0) {
    KIVO_LOGW("device list could not be written to %s\n", path.c_str());
    return -1;
  }
  return 0;
}

void kivo_registry_changed() {
  if (g_loading.load()) return;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_dirty = true;
  }
  // The saver is woken after g_lock is released.
  g_cv.notify_one();
}

int product_registry_store_start() {
  std::lock_guard<std::mutex> g(g_lock);
  // A running saver makes this call a no-op. Resetting g_stop lets the saver start again after a
  // stop.
  if (g_saver.joinable()) return 0;
  g_stop = false;
  try {
    g_saver = std::thread(saver_main);
  } catch (...) {
    KIVO_LOGW("registry_store thread could not start\n");
    return -1;
  }
  KIVO_LOGI("create registry_store thread success!!!\n");
  return 0;
}

void product_registry_store_stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_stop = true;
    // The thread is moved out under g_lock and joined outside it, since the saver needs g_lock to
    // wake and return. A second stop finds nothing to join. Changes made after a stop only set
    // g_dirty until the saver is started again.
    t.swap(g_saver);
  }
  g_cv.notify_one();
  if (t.joinable()) t.join();
}

int product_registry_store_saves() { return g_saves.load(); }
