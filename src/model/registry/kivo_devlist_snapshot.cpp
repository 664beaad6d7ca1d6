// Copies of registry entries that may cross threads, the locked walk, the
// clearing of a closed descriptor, and filling an entry from device-list JSON.
#include <cstdlib>
#include <cstring>

#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_str_tools.h"
#include "runtime/kivo_thread.h"

using namespace kivo_devlist_detail;

namespace {

// Builds a copy that owns its texts, so it stays usable after the lock is released. Reading the
// status is bounded by KIVO_SUBDEV_DATA_SIZE.
kivo_subdev_snapshot_t snapshot_of(const kivo_subdev_list* e) {
  kivo_subdev_snapshot_t s;
  product_subdev_copy_plain(e, &s.rec);
  if (e->data) s.data.assign(e->data, strnlen(e->data, KIVO_SUBDEV_DATA_SIZE));
  if (e->devExt) s.devExt = e->devExt;
  return s;
}

}  // namespace

// The lock is held through the lookup and the copy. The result is nullopt when no entry has the
// MAC.
std::optional<kivo_subdev_snapshot_t> product_subdev_snapshot(const char* mac) {
  auto g = product_registry_lock();
  kivo_subdev_list* e = product_get_subdev_form_host(mac);
  if (!e) return std::nullopt;
  return snapshot_of(e);
}

std::optional<kivo_subdev_snapshot_t> product_subdev_snapshot_at(uint32_t index) {
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  // An index at or past `devCnt`, or an empty slot, gives nullopt.
  if (index >= h.devCnt || !h.subList[index]) return std::nullopt;
  return snapshot_of(h.subList[index]);
}

void product_subdev_for_each(const std::function<bool(kivo_subdev_list*)>& fn) {
  auto g = product_registry_lock();
  product_subdev_for_each_locked(fn);
}

void product_subdev_for_each_locked(const std::function<bool(kivo_subdev_list*)>& fn) {
  // An empty `fn` does nothing. Empty slots are skipped without calling `fn`.
  if (!fn) return;
  KIVO_REGISTRY_EXPECT_HELD();
  kivo_host_info_t& h = host();
  for (uint32_t i = 0; i < h.devCnt; i++) {
    if (h.subList[i] && !fn(h.subList[i])) return;
  }
}

int product_subdev_clear_fd(int fd) {
  // Returned before locking: cleared entries already hold -1, so passing -1 would only count them
  // again.
  if (fd < 0) return 0;
  auto g = product_registry_lock();
  kivo_host_info_t& h = host();
  int cleared = 0;
  for (uint32_t i = 0; i < h.devCnt; i++) {
    kivo_subdev_list* e = h.subList[i];
    if (!e) continue;
    if (e->dev_socket.fd == fd) {
      e->dev_socket.fd = -1;
      cleared++;
    }
    // Sub-sub devices of every entry are checked too, and each one cleared adds 1 to the count.
    for (kivo_subdev_list* c : e->sub_subdev_list) {
      if (c && c->dev_socket.fd == fd) {
        c->dev_socket.fd = -1;
        cleared++;
      }
    }
  }
  return cleared;
}

// ---- device-list JSON ------------------------------------------------------

namespace {

// A string member that must fit its field whole (identifiers).
bool take_exact(const cJSON* obj, const char* name, char* field, size_t size) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(m) || !m->valuestring) return false;
  // A nonzero result means the text does not fit; the whole object is then refused rather than
  // keeping a cut identifier.
  if (kivo_strcpy_checked(field, size, m->valuestring) != 0) {
    KIVO_LOGW("\"%s\" is malformed: longer than %d characters\n", name, static_cast<int>(size - 1));
    return false;
  }
  return true;
}

// A string member cut to its field at a UTF-8 boundary (display texts).
bool take_cut(const cJSON* obj, const char* name, char* field, size_t size) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(m) || !m->valuestring) return false;
  // Display texts are never refused for length, so any string member returns true.
  kivo_strlcpy_utf8(field, m->valuestring, size);
  return true;
}

// Drops every backslash, so the text \"a\" becomes "a". The output is never longer than the input,
// so n + 1 bytes always suffice.
char* copy_without_backslashes(const char* s) {
  size_t n = strlen(s);
  char* out = static_cast<char*>(kivo_malloc_or_die(n + 1));
  size_t j = 0;
  for (size_t i = 0; i < n; i++) {
    if (s[i] != '\\') out[j++] = s[i];
  }
  out[j] = '\0';
  return out;
}

}  // namespace

int product_subdev_from_json(const cJSON* obj, kivo_subdev_list* out) {
  if (!obj || !out) {
    KIVO_LOG_INVALID_ARG("obj && out");
    return -2;
  }
  // Members are read into the local `r` first, so a refused object leaves `out` untouched. The &&
  // chain stops at the first member that fails. "roomId" must lie within 0..4294967295, so the
  // later conversion to uint32_t stays in range.
  kivo_subdev_list r{};
  const cJSON* room = cJSON_GetObjectItemCaseSensitive(obj, "roomId");
  bool ok = cJSON_IsObject(obj) && take_exact(obj, "mac", r.mac, sizeof(r.mac)) &&
            take_cut(obj, "name", r.name, sizeof(r.name)) && cJSON_IsNumber(room) &&
            room->valuedouble >= 0 && room->valuedouble <= 4294967295.0 &&
            take_exact(obj, "mid", r.mid, sizeof(r.mid)) && take_exact(obj, "hid", r.hid, sizeof(r.hid)) &&
            take_exact(obj, "key", r.key, sizeof(r.key)) && take_cut(obj, "ver", r.ver, sizeof(r.ver)) &&
            take_cut(obj, "vender", r.vender, sizeof(r.vender));
  // take_exact accepts an empty string, so empty "mac" and "name" values are refused here.
  if (!ok || r.mac[0] == '\0' || r.name[0] == '\0') {
    KIVO_LOGW("jmac jname jname jroomId jmid jhid key jver jvender is NULL\n");
    return -1;
  }
  // Only these fields, `roomId` and the optional members below are written; the other fields of
  // `out` keep their values.
  memcpy(out->mac, r.mac, sizeof(out->mac));
  memcpy(out->name, r.name, sizeof(out->name));
  memcpy(out->mid, r.mid, sizeof(out->mid));
  memcpy(out->hid, r.hid, sizeof(out->hid));
  memcpy(out->key, r.key, sizeof(out->key));
  memcpy(out->ver, r.ver, sizeof(out->ver));
  memcpy(out->vender, r.vender, sizeof(out->vender));
  out->roomId = static_cast<uint32_t>(room->valuedouble);
  const cJSON* macId = cJSON_GetObjectItemCaseSensitive(obj, "macId");
  // "macId", "devNoteName" and "devExt" are optional; when one is absent or mistyped, `out` keeps
  // its previous value.
  if (cJSON_IsNumber(macId)) out->macId = macId->valueint;
  const cJSON* note = cJSON_GetObjectItemCaseSensitive(obj, "devNoteName");
  if (cJSON_IsString(note) && note->valuestring) {
    kivo_strlcpy_utf8(out->noteName, note->valuestring, sizeof(out->noteName));
  }
  const cJSON* ext = cJSON_GetObjectItemCaseSensitive(obj, "devExt");
  if (cJSON_IsString(ext) && ext->valuestring) {
    // The previous devExt is freed before the new copy replaces it, because `out` owns that text.
    free(out->devExt);
    out->devExt = copy_without_backslashes(ext->valuestring);
  }
  return 0;
}
