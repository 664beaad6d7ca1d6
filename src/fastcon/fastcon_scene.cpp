// Fastcon scene handlers (definition, removal, panel key binding, running),
// the assumed states after group and scene commands, and the direct entry
// points the rest of the host calls.
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "fastcon/fastcon_bus.h"
#include "fastcon/fastcon_bus_handlers.h"
#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/fastcon_sublist.h"
#include "fastcon/kivo_fastcon.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_raii.h"

namespace {

// At most 20 scenes can have deferred removals pending at once.
constexpr int kDeleteSlots = 20;
// The scene id bound to a panel key to free it, used instead of unbinding on key-free panels.
constexpr uint32_t kKeyFreeScene = 100;

// A slot is in use while `enable` is set. It returns to the default (free) as soon as `pending`
// empties.
struct scene_delete_t {
  bool enable = false;
  uint32_t faSceneid = 0;
  std::vector<std::string> pending;  // MACs still to lose the scene
};
// Guards every slot of `g_delete`. Removals are sent only after it is released.
std::mutex g_delete_lock;
scene_delete_t g_delete[kDeleteSlots];

bool light_model(const char* mid) { return fastcon_model_has(mid, FA_MODEL_COLOUR_LIGHT); }

// Every opened envelope of a multi-part event, each with its body.
std::vector<kivo_cjson_ptr> open_parts(const char* event) {
  // Parts whose envelope cannot be opened are skipped. A failed split yields an empty list.
  std::vector<kivo_cjson_ptr> out;
  std::vector<std::string> parts;
  if (!fastcon_event_parts(event, &parts)) return out;
  for (const std::string& p : parts) {
    kivo_cjson_ptr msg(fastcon_event_pack_get(p.c_str()));
    if (msg) out.push_back(std::move(msg));
  }
  return out;
}

bool scene_id(const cJSON* body, uint32_t* id) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(body, "subSceneID");
  // Non-numbers and values outside 0 to 0xFFFFFF are refused. A fractional value is truncated by
  // the cast.
  if (!cJSON_IsNumber(v) || v->valuedouble < 0 || v->valuedouble > 0xFFFFFF) return false;
  *id = static_cast<uint32_t>(v->valuedouble);
  return true;
}

const char* text(const cJSON* o, const char* name, size_t max) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
  // Null when the field is missing, is not a string, or is longer than `max` characters.
  return cJSON_IsString(v) && strlen(v->valuestring) <= max ? v->valuestring : nullptr;
}

// The scene removal sent at once to one device.
void remove_scene_now(uint32_t id, const host_fastcon_devcie_info_t& rec) {
  kivo_cjson_ptr req(cJSON_CreateObject());
  cJSON_AddNumberToObject(req.get(), "fasceneid", id);
  cJSON_AddStringToObject(req.get(), "mac", rec.mac);
  cJSON_AddStringToObject(req.get(), "type", "delete");
  cJSON_AddStringToObject(req.get(), "atcmd", "AT_SCENE");
  // A request the model cannot convert is dropped without a send.
  kivo_cjson_ptr conv(fastcon_json_to_hex(rec.mid, req.get()));
  if (conv) (void)fastcon_cmd_to_at(conv.get(), rec);
}

void no_mac(const char* op) { FASTCON_LOG(FA_DBG_ERROR, "[%s]sublist do not have this mac!\n\r", op); }

}  // namespace

// ---- scene definition ----

void fastcon_scene_delete_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive scene delete event: %s\n\r", event);
  for (const kivo_cjson_ptr& msg : open_parts(event)) {
    const cJSON* body = fastcon_event_body(msg.get());
    const char* type = text(body, "type", 20);
    const cJSON* macs = cJSON_GetObjectItemCaseSensitive(body, "subMac");
    uint32_t id = 0;
    if (type == nullptr || strcmp(type, "delete") != 0 || !scene_id(body, &id) || !cJSON_IsArray(macs)) continue;
    std::vector<host_fastcon_devcie_info_t> now;
    {
      std::lock_guard<std::mutex> g(g_delete_lock);
      int slot = -1;
      // A slot already holding this scene is reused before a free one is taken. Either way it is
      // reset, so MACs still pending from an earlier delete of the same scene are forgotten.
      for (int i = 0; i < kDeleteSlots && slot < 0; ++i)
        if (g_delete[i].enable && g_delete[i].faSceneid == id) slot = i;
      for (int i = 0; i < kDeleteSlots && slot < 0; ++i)
        if (!g_delete[i].enable) slot = i;
      if (slot < 0) {
        FASTCON_LOG(FA_DBG_ERROR, "[%s]no free scene delete slot, scene %u refused\n\r", "fastcon_scene_delete_handle", id);
        continue;
      }
      scene_delete_t& s = g_delete[slot];
      s = scene_delete_t{true, id, {}};
      const cJSON* m = nullptr;
      cJSON_ArrayForEach(m, macs) {
        // Entries of 12 to 14 characters are accepted; only the first 12 are looked up. The full
        // string is kept in `pending`, so the later match needs the same text.
        if (!cJSON_IsString(m) || strlen(m->valuestring) < 12 || strlen(m->valuestring) > 14) continue;
        const std::vector<host_fastcon_devcie_info_t> recs =
            fastcon_db_device_by_mac(std::string(m->valuestring, 12).c_str());
        if (recs.empty()) {
          no_mac("fastcon_scene_delete_handle");
          continue;
        }
        // Deferred models keep the scene until their next scene set for this id arrives. Every
        // other device gets the removal right away.
        if (fastcon_model_has(recs[0].mid, FA_MODEL_DEFER_SCENE_DELETE)) {
          s.pending.emplace_back(m->valuestring);
          FASTCON_LOG(FA_DBG_LOG, "[FASTCON]add delete_scene_mac:%s,count[%d]\n\r", m->valuestring,
                      static_cast<int>(s.pending.size()));
        } else {
          now.push_back(recs[0]);
        }
      }
      // With nothing deferred the slot is freed at once.
      if (s.pending.empty()) s = scene_delete_t{};
    }
    for (const host_fastcon_devcie_info_t& r : now) remove_scene_now(id, r);
  }
}

void fastcon_scene_set_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive scene set event: %s\n\r", event);
  for (const kivo_cjson_ptr& msg : open_parts(event)) {
    const cJSON* body = fastcon_event_body(msg.get());
    uint32_t id = 0;
    const char* reqId = text(body, "reqId", FASTCON_REQID_LEN - 1);
    const cJSON* cmdv = cJSON_GetObjectItemCaseSensitive(body, "cmd");
    // `cmd` may arrive as JSON text or as an object. Either way a private copy is made, because
    // fields are added to it below.
    kivo_cjson_ptr cmd(cJSON_IsString(cmdv) ? cJSON_Parse(cmdv->valuestring)
                                            : cJSON_IsObject(cmdv) ? cJSON_Duplicate(cmdv, 1) : nullptr);
    if (!scene_id(body, &id) || reqId == nullptr || !cJSON_IsObject(cmd.get())) {
      FASTCON_LOG(FA_DBG_ERROR, "[%s]subSceneID or cmd error!\n\r", "fastcon_scene_set_handle");
      continue;
    }
    // "sub" is preferred over "mac". Only the first 12 characters are looked up.
    const char* mac = text(cmd.get(), "sub", 14);
    if (mac == nullptr) mac = text(cmd.get(), "mac", 14);
    std::vector<host_fastcon_devcie_info_t> recs;
    if (mac != nullptr && strlen(mac) >= 12) {
      recs = fastcon_db_device_by_mac(std::string(mac, 12).c_str());
      std::lock_guard<std::mutex> g(g_delete_lock);
      // A scene set for a device with a deferred removal of this scene ends that wait. The MAC
      // must equal the stored entry exactly, and this runs even when the device is unknown.
      for (scene_delete_t& s : g_delete) {
        if (!s.enable || s.faSceneid != id) continue;
        for (size_t i = 0; i < s.pending.size(); ++i)
          if (s.pending[i] == mac) {
            s.pending.erase(s.pending.begin() + static_cast<long>(i));
            FASTCON_LOG(FA_DBG_LOG, "[FASTCON]delete delete_scene_mac:%s,num[%d]\n\r", mac,
                        static_cast<int>(s.pending.size()));
            break;
          }
        if (s.pending.empty()) s = scene_delete_t{};
      }
    }
    if (!recs.empty()) {
      // The scene id goes into the request before conversion, while `reqId` goes into the
      // converted result.
      cJSON_AddNumberToObject(cmd.get(), "fasceneid", id);
      kivo_cjson_ptr conv(fastcon_json_to_hex(recs[0].mid, cmd.get()));
      if (!conv) continue;
      cJSON_AddStringToObject(conv.get(), "reqId", reqId);
      (void)fastcon_cmd_to_at(conv.get(), recs[0]);
    } else if (id == 255 || id == 250) {
      (void)at_bigscene_msg_add_queue(id);
      // After the big-scene message, every removal still deferred in any slot is sent now and all
      // slots are freed. The list is copied first so the sends run outside the lock.
      std::vector<std::pair<uint32_t, std::string>> left;
      {
        std::lock_guard<std::mutex> g(g_delete_lock);
        for (scene_delete_t& s : g_delete) {
          for (const std::string& m : s.pending) left.emplace_back(s.faSceneid, m);
          s = scene_delete_t{};
        }
      }
      for (const auto& [sid, m] : left)
        for (const host_fastcon_devcie_info_t& r : fastcon_db_device_by_mac(m.substr(0, 12).c_str()))
          remove_scene_now(sid, r);
    } else {
      no_mac("fastcon_scene_set_handle");
    }
  }
}

void fastcon_scene_deleteb_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive scene delete event: %s\n\r", event);
  for (const kivo_cjson_ptr& msg : open_parts(event)) {
    const cJSON* body = fastcon_event_body(msg.get());
    uint32_t id = 0;
    const char* type = text(body, "type", 20);
    const char* reqId = text(body, "reqId", FASTCON_REQID_LEN - 1);
    // `mac` must be present and at most 16 characters. Rows are then selected by scene id alone.
    if (!scene_id(body, &id) || type == nullptr || reqId == nullptr || text(body, "mac", 16) == nullptr) continue;
    std::vector<host_fastcon_scene_devcie_info_t> rows;
    (void)fastcon_scene_sql_table_select(kivo_path(KIVO_PATH_FASTCON_SCENE_DB), FA_SCENE_TABLE, "SCENEID",
                                         static_cast<int>(id), &rows);
    if (rows.empty()) no_mac("fastcon_scene_deleteb_handle");
    for (const host_fastcon_scene_devcie_info_t& r : rows) {
      // Key-free panels get their key rebound to scene 100. Other panels are unbound only when
      // `type` is "deleteb".
      if (fastcon_model_has(r.mid, FA_MODEL_KEY_FREE_SCENE))
        (void)at_scene_msg_bind_queue(kKeyFreeScene, r.keynum, r.addr, reqId);
      else if (strcmp(type, "deleteb") == 0)
        (void)at_scene_msg_unbind_queue(id, r.keynum, r.addr, reqId);
    }
    // The scene delete is queued three times whatever the rows were.
    for (int i = 0; i < 3; ++i) (void)at_scene_msg_delete_queue(id, 0);
  }
}

namespace {

void bind_or_unbind(const char* event, bool bind) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive scene bind event: %s\n\r", event);
  for (const kivo_cjson_ptr& msg : open_parts(event)) {
    const cJSON* body = fastcon_event_body(msg.get());
    uint32_t id = 0;
    const char* mac = text(body, "subMac", 14);
    const char* type = text(body, "type", 8);
    const char* reqId = text(body, "reqId", FASTCON_REQID_LEN - 1);
    const cJSON* keyv = cJSON_GetObjectItemCaseSensitive(body, "keyid");
    // `keyid` is 1 to 10 on the bus and 0 to 9 on the module.
    if (!scene_id(body, &id) || mac == nullptr || strlen(mac) < 12 || type == nullptr || reqId == nullptr ||
        !cJSON_IsNumber(keyv) || keyv->valueint < 1 || keyv->valueint > 10)
      continue;
    const int key = keyv->valueint - 1;
    const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_mac(std::string(mac, 12).c_str());
    if (recs.empty()) {
      no_mac(bind ? "fastcon_scene_bind_handle" : "fastcon_scene_unbind_handle");
      continue;
    }
    const host_fastcon_devcie_info_t& dev = recs[0];
    if (bind) {
      const char* sp = kivo_path(KIVO_PATH_FASTCON_SCENE_DB);
      // The key number joins address and key. For example, address 37 with keyid 3 gives key 2 and
      // keynum 372.
      const int keynum = dev.addr * 10 + key;
      std::vector<host_fastcon_scene_devcie_info_t> rows;
      // A bound key keeps a single row: an existing row takes the new scene id, otherwise a row is
      // inserted.
      if (fastcon_scene_sql_table_select(sp, FA_SCENE_TABLE, "ADDRKEYNUM", keynum, &rows) > 0) {
        (void)fastcon_scene_sql_table_update(sp, FA_SCENE_TABLE, keynum, "SCENEID", static_cast<int>(id));
      } else {
        host_fastcon_scene_devcie_info_t row{static_cast<uint16_t>(keynum), static_cast<uint16_t>(dev.addr), id,
                                             static_cast<uint8_t>(key), {}};
        snprintf(row.mid, sizeof row.mid, "%s", dev.mid);
        (void)fastcon_scene_sql_table_insert(sp, FA_SCENE_TABLE, row);
      }
    }
    // An unbind on these panels binds the key to the free scene instead.
    const bool frees = !bind && fastcon_model_has(dev.mid, FA_MODEL_KEY_FREE_SCENE);
    kivo_cjson_ptr req(cJSON_CreateObject());
    cJSON_AddNumberToObject(req.get(), "fasceneid", frees ? kKeyFreeScene : id);
    cJSON_AddStringToObject(req.get(), "mac", dev.mac);
    cJSON_AddNumberToObject(req.get(), "keyid", key);
    cJSON_AddStringToObject(req.get(), "atcmd", "AT_SCENE");
    cJSON_AddStringToObject(req.get(), "type", frees ? "bind" : type);
    kivo_cjson_ptr conv(fastcon_json_to_hex(dev.mid, req.get()));
    if (!conv) continue;
    cJSON_AddStringToObject(conv.get(), "reqId", reqId);
    (void)fastcon_cmd_to_at(conv.get(), dev);
  }
}

}  // namespace

void fastcon_scene_bind_handle(const char*, const char* event) { bind_or_unbind(event, true); }
void fastcon_scene_unbind_handle(const char*, const char* event) { bind_or_unbind(event, false); }

// ---- scene run and assumed states ----

namespace {

// Assumed status frames of every fastcon light (room 0: all rooms) after a
// group command: `tail` after "AT+MDATA", the address and 0x00.
void assume_lights(uint32_t room, std::initializer_list<uint8_t> tail) {
  // The matching lights are collected first, and their assumed statuses are published afterwards.
  std::vector<host_fastcon_devcie_info_t> lights;
  for (const host_fastcon_devcie_info_t& r : fastcon_db_devices())
    if (light_model(r.mid) && (room == 0 || r.gid == room)) lights.push_back(r);
  for (const host_fastcon_devcie_info_t& r : lights) fastcon_default_status(r, tail);
}

void assume_curtains(uint32_t room, uint8_t percent) {
  for (const host_fastcon_devcie_info_t& r : fastcon_db_devices())
    if (fastcon_model_has(r.mid, FA_MODEL_CURTAIN) && (room == 0 || r.gid == room))
      fastcon_default_status(r, {0x70, 0x00, percent, 0, 0, 0, 0, 0x21});
}

// Assumed per-gang statuses of every multi-gang switch (room 0: all rooms),
// queued on the status message list.
void assume_switches(uint32_t room, int on) {
  // Models with zero gangs are skipped, so only multi-gang switches are queued.
  for (const host_fastcon_devcie_info_t& r : fastcon_db_devices()) {
    const int n = fastcon_model(r.mid).gangs;
    if (n == 0 || (room != 0 && r.gid != room)) continue;
    for (int g = 0; g < n; ++g) {
      char id[32];
      char name[16];
      // The gang id is the MAC followed by a two-digit index. Gang 0 gets suffix "00", column
      // "Sw1" and currentIndex 1.
      snprintf(id, sizeof id, "%s%02d", r.mac, g);
      snprintf(name, sizeof name, "Sw%d", g + 1);
      kivo_cjson_ptr o(cJSON_CreateObject());
      cJSON_AddStringToObject(o.get(), "t", "dat");
      cJSON_AddItemToObject(o.get(), "cols", cJSON_CreateStringArray(std::array<const char*, 1>{name}.data(), 1));
      cJSON* dat = cJSON_AddArrayToObject(o.get(), "dat");
      cJSON_AddItemToArray(dat, cJSON_CreateNumber(on));
      cJSON_AddStringToObject(o.get(), "mid", r.mid);
      cJSON_AddStringToObject(o.get(), "mac", id);
      cJSON_AddStringToObject(o.get(), "cid", id);
      cJSON_AddNumberToObject(o.get(), "num", n);
      cJSON_AddNumberToObject(o.get(), "currentIndex", g + 1);
      cJSON_AddNumberToObject(o.get(), "r", 200);
      kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
      // A text refused by a full status list is lost apart from its log line.
      if (t) fastcon_status_list_push(t.get());
    }
  }
}

}  // namespace

void fastcon_linkpad2_assumed_states(uint32_t id) {
  // Only the low 24 bits matter. 1 assumes every light and switch on (0x80, 1), and 2 assumes them
  // off.
  const uint32_t low = id & 0xFFFFFF;
  if (low == 1 || low == 2) {
    assume_lights(0, {0x60, static_cast<uint8_t>(low == 1 ? 0x80 : 0x00), 0, 0, 0, 0xFF, 0xFF});
    assume_switches(0, low == 1 ? 1 : 0);
  }
  // Class and room scenes (middle byte 3 switches, 7 curtains): their devices
  // report their own state; nothing is assumed for them here.
}

void fastcon_scene_run(uint32_t id) {
  (void)at_scene_ctrl_msg_add_queue(id);
  fastcon_state().scene_linkpad2_status.store(static_cast<int>(id));
  fastcon_timer_start(FT_SCENE_STATUS_FLAG, 1);
  fastcon_linkpad2_sceneid_send(id);
}

void fastcon_scene_ctrl_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive cmd event: %s\n\r", event);
  for (const kivo_cjson_ptr& msg : open_parts(event)) {
    uint32_t id = 0;
    // From the bus only ids 1 to 65535 run; kivo_fastcon_scene_broadcast accepts up to 0xFFFFFF.
    if (!scene_id(fastcon_event_body(msg.get()), &id) || id < 1 || id > 65535) continue;
    fastcon_scene_run(id);
  }
}

int kivo_fastcon_scene_broadcast(unsigned int sceneId) {
  if (sceneId < 1 || sceneId > 0xFFFFFF) return -1;
  fastcon_scene_run(sceneId);
  return 0;
}

// ---- entry points of the rest of the host ----

int fastcon_room_set_handle(const char* sub_mac, const char* sub_mid, int sub_roomid) {
  if (sub_mac == nullptr || sub_mid == nullptr || strlen(sub_mac) < 12) return -1;
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon room set submac: %s sub_mid: %s roomid: %d\n\r", sub_mac, sub_mid, sub_roomid);
  // A mid containing '_' is refused before anything is built.
  if (strchr(sub_mid, '_') != nullptr) {
    FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]%s mid illegal\n\r", sub_mid);
    return -1;
  }
  kivo_cjson_ptr req(cJSON_CreateObject());
  cJSON_AddNumberToObject(req.get(), "roomid", sub_roomid);
  const std::string mac(sub_mac, 12);
  cJSON_AddStringToObject(req.get(), "mac", mac.c_str());
  // On room-by-key models, two trailing digits after the 12-character MAC give the key. For
  // example, "...07" gives keyid 7.
  if (fastcon_model_has(sub_mid, FA_MODEL_ROOM_BY_KEY) && strlen(sub_mac) >= 14 && isdigit(sub_mac[12]) && isdigit(sub_mac[13]))
    cJSON_AddNumberToObject(req.get(), "keyid", (sub_mac[12] - '0') * 10 + (sub_mac[13] - '0'));
  cJSON_AddStringToObject(req.get(), "atcmd", "AT_CTRL");
  const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_mac(mac.c_str());
  if (recs.empty()) {
    no_mac("fastcon_room_set_handle");
    return -1;
  }
  kivo_cjson_ptr conv(fastcon_json_to_hex(recs[0].mid, req.get()));
  if (!conv) return -1;
  int rc = 0;
  // The command is sent three times. The result is -1 if any send failed.
  for (int i = 0; i < 3; ++i) rc |= fastcon_cmd_to_at(conv.get(), recs[0]);
  return rc == 0 ? 0 : -1;
}

int fastcon_device_applet_delete_handle(const char* mac) {
  if (mac == nullptr || strlen(mac) < 12) return -1;
  fastcon_forget_device(mac);
  return 0;
}

int fastcon_device_all_ctrl(uint32_t sId, int Pow, int DevType, int Lum, int ColorTemp, int CurPercent) {
  FASTCON_LOG(FA_DBG_LOG,
              "[FASTCON]fastcon_device_all_ctrl: Room_ID %u,  Pow %d, DevType %d, Lum %d, ColorTemp %d, CurPercent %d\n\r",
              sId, Pow, DevType, Lum, ColorTemp, CurPercent);
  // `sId` is a room id up to 255. The assumed-state helpers treat room 0 as every room.
  if (sId > 255) return -1;
  const uint8_t room = static_cast<uint8_t>(sId);
  if (DevType == 7) {
    if (CurPercent < 0 || CurPercent > 100) return -1;
    // Curtains run scene 1792 + percent. 1792 is 0x700, so the middle byte is 7, and 50 % runs
    // scene 1842.
    fastcon_scene_run(1792 + static_cast<uint32_t>(CurPercent));
    assume_curtains(room, static_cast<uint8_t>(CurPercent));
    return 0;
  }
  if (DevType != 8) {
    FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]fastcon_device_all_ctrl DevType is error: %d\n\r", DevType);
    return -1;
  }
  // Power is checked first, so Pow 0 or 1 ignores Lum and ColorTemp.
  if (Pow == 0 || Pow == 1) {
    const uint8_t b = Pow == 1 ? 0x80 : 0x00;
    const int rc = at_fastcon_all_ctrl_msg_add_queue(room, &b, 1);
    assume_lights(room, {0x60, b, 0, 0, 0, 0xFF, 0xFF});
    return rc;
  }
  if (Lum > 0 && Lum <= 100) {
    // 1 to 100 % is scaled to 1 to 127; 50 gives 63.
    const uint8_t b = static_cast<uint8_t>(Lum * 127 / 100);
    const int rc = at_fastcon_all_ctrl_msg_add_queue(room, &b, 1);
    assume_lights(room, {0x60, b, 0, 0, 0, 0, 0});
    return rc;
  }
  if (Pow == 3) {
    // The temperature is clamped to 2700 to 5000. 4000 gives b = 255·1300/2300 = 144 and a warm
    // byte of 111.
    const int t = ColorTemp < 2700 ? 2700 : ColorTemp > 5000 ? 5000 : ColorTemp;
    const uint8_t b = static_cast<uint8_t>(255 * (t - 2700) / 2300);
    const uint8_t cmd[] = {0x80, 0x00, 0x00, 0x00, static_cast<uint8_t>(255 - b), b};
    const int rc = at_fastcon_all_ctrl_msg_add_queue(room, cmd, sizeof cmd);
    assume_lights(room, {0x60, 0x80, 0, 0, 0, static_cast<uint8_t>(255 - b), b});
    return rc;
  }
  return -1;
}

int new_online_device_list(const char* mac) {
  if (mac == nullptr || strlen(mac) < 12) return -1;
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]new_online_device_list: %s\n\r", mac);
  // The room is set only when a snapshot of the device exists. The device is remembered and
  // flagged as new either way.
  std::optional<kivo_subdev_snapshot_t> snap = product_subdev_snapshot(mac);
  if (snap) (void)fastcon_room_set_handle(mac, snap->rec.mid, static_cast<int>(snap->rec.roomId));
  fastcon_new_device_remember(mac);
  fastcon_state().sapp_new_device_add.store(1);
  return 0;
}
