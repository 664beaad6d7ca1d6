// Fastcon bus handlers for device control, pairing keys, scene locks, status
// checks and device removal, and the translation of converted requests into
// radio commands. Scene handlers are in fastcon_scene.cpp.
#include "fastcon/fastcon_bus_handlers.h"

#include <cstring>
#include <string>
#include <vector>

#include "fastcon/fastcon_bus.h"
#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/link/fastcon_debug.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_convert.h"
#include "runtime/kivo_raii.h"

namespace {

// Size of the buffer json_to_hex writes into; the result is cut at its first NUL, keeping at most
// 4095 bytes.
constexpr size_t kConvOut = 4096;
// Longest "bin" hex text accepted, so at most 50 command bytes.
constexpr size_t kBinHexMax = 100;

// The member `name` when it is a string of at most `max` characters, else null.
const char* str_member(const cJSON* o, const char* name, size_t max) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
  if (!cJSON_IsString(v) || strlen(v->valuestring) > max) return nullptr;
  return v->valuestring;
}

// Only the type is checked; callers apply their own ranges before casting.
bool num_member(const cJSON* o, const char* name, double* out) {
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, name);
  if (!cJSON_IsNumber(v)) return false;
  *out = v->valuedouble;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: "0a1B" gives {0x0A, 0x1B}; an odd length or any non-hex digit gives false, and an empty
// string gives true with no bytes.
bool hex_bytes(const char* hex, std::vector<uint8_t>* out) {
  const size_t n = strlen(hex);
  if (n % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < n; i += 2) {
    const int hi = hexval(hex[i]), lo = hexval(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return true;
}

// The value of column `name` in a plaintext {"cols":[...],"dat":[...]}.
const cJSON* column(const cJSON* plain, const char* name) {
  // Columns and values pair by index: cols ["key","x"] with dat ["matching",1] gives "matching"
  // for "key"; the first column of that name wins, and a dat shorter than cols yields null.
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(plain, "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(plain, "dat");
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat)) return nullptr;
  int i = 0;
  const cJSON* c = nullptr;
  cJSON_ArrayForEach(c, cols) {
    if (cJSON_IsString(c) && strcmp(c->valuestring, name) == 0) return cJSON_GetArrayItem(dat, i);
    ++i;
  }
  return nullptr;
}

// The "plaintext" member of an opened bus event, with its missing-part lines.
const cJSON* plaintext_of(const cJSON* msg, const char* op) {
  // Both "cols" and "dat" must be arrays; each failing case has its own log line.
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(msg, "plaintext");
  if (!cJSON_IsObject(plain)) {
    FASTCON_LOG(FA_DBG_JSON, "[%s]get plaintex error!\n\r", op);
    return nullptr;
  }
  if (!cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(plain, "cols")) ||
      !cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(plain, "dat"))) {
    FASTCON_LOG(FA_DBG_JSON, "[%s]get cols or dat error!\n\r", op);
    return nullptr;
  }
  return plain;
}

}  // namespace

// Lets handlers read members from "plaintext" when the message has that object, and from the
// message itself otherwise.
const cJSON* fastcon_event_body(const cJSON* msg) {
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(msg, "plaintext");
  return cJSON_IsObject(plain) ? plain : msg;
}

namespace {

// Adds the device's address and mid with the value 6 to the pending-status list and expires
// FT_CTRL_QUERY, after each command form that calls it.
void pending_status(const host_fastcon_devcie_info_t& rec) {
  fastcon_pending_status_add(static_cast<uint16_t>(rec.addr), rec.mid, 6);
  fastcon_timer_expire(FT_CTRL_QUERY);
}

// "bin" is a length byte followed by the command bytes. Example: "03AABB" gives b {3, 0xAA, 0xBB}
// and queues AA BB with length 2; "05AABB" is refused because 5 exceeds the three bytes, and
// "02AABBCC" queues only AA.
int form_bin(const cJSON* conv, const host_fastcon_devcie_info_t& rec, const char* atcmd) {
  const char* hex = str_member(conv, "bin", kBinHexMax);
  std::vector<uint8_t> b;
  if (hex == nullptr || !hex_bytes(hex, &b) || b.size() < 2 || b[0] < 2 || b[0] > b.size()) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]bad command bytes, nothing queued\n\r", "fastcon_cmd_to_at");
    return -1;
  }
  const uint16_t addr = static_cast<uint16_t>(rec.addr);
  const uint8_t len = static_cast<uint8_t>(b[0] - 1);
  if (strcmp(atcmd, "AT+CTRL") == 0) {
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]AT_CTRL addr is : %d\n\r", rec.addr);
    const int rc = at_ctrl_msg_add_queue(addr, b.data() + 1, len);
    // pending_status runs whatever the queue call returned.
    pending_status(rec);
    return rc;
  }
  double id = 0;
  const char* reqId = str_member(conv, "reqId", FASTCON_REQID_LEN - 1);
  // A scene form needs "reqId" and a "fasceneid" from 1 to 65535 other than 255; any other atcmd,
  // or a scene form lacking these, queues nothing and returns -1.
  if (strcmp(atcmd, "AT+SCENE") == 0 && reqId != nullptr && num_member(conv, "fasceneid", &id) && id > 0 &&
      id <= 65535 && id != 255)
    return at_scene_msg_add_queue(static_cast<uint32_t>(id), addr, b.data() + 1, len, reqId);
  return -1;
}

}  // namespace

// The caller owns the result. The request is printed compactly and converted with the device's
// mid; the converter's text must parse as a JSON object, else null.
cJSON* fastcon_json_to_hex(const char* mid, const cJSON* request) {
  kivo_cjson_text text(cJSON_PrintUnformatted(request));
  if (!text) return nullptr;
  std::string out(kConvOut, '\0');
  if (json_to_hex(mid, text.get(), reinterpret_cast<unsigned char*>(out.data())) < 0) return nullptr;
  // Keeps the text up to its first NUL, at most 4095 bytes, before it is parsed.
  out.resize(strnlen(out.data(), out.size() - 1));
  cJSON* conv = cJSON_Parse(out.c_str());
  if (!cJSON_IsObject(conv)) {
    cJSON_Delete(conv);
    FASTCON_LOG(FA_DBG_JSON, "[FA_CJSON][%s]cJSON_Parse error!\n\r", "fastcon_json_to_hex");
    return nullptr;
  }
  return conv;
}

// The first form whose members are present wins, in this order: atcmd with bin, roomid with keyid,
// roomid alone, scene bind or unbind, device bind or unbind, scene delete. Example: roomid 3,
// keyid 1 and a fasceneid go to the roomset queue and the scene is ignored. Returns the queue
// call's result, or -1 when nothing is queued.
int fastcon_cmd_to_at(const cJSON* conv, const host_fastcon_devcie_info_t& rec) {
  if (!cJSON_IsObject(conv)) return -1;
  const uint16_t addr = static_cast<uint16_t>(rec.addr);
  double room = 0, key = 0, id = 0, devaddr = 0, devtype = 0;
  // Out-of-range numbers count as absent, so a roomid of 300 falls through to the later forms.
  const bool has_room = num_member(conv, "roomid", &room) && room >= 0 && room <= 255;
  const bool has_key = num_member(conv, "keyid", &key) && key >= 0 && key <= 255;
  const char* type = str_member(conv, "type", 20);
  const char* reqId = str_member(conv, "reqId", FASTCON_REQID_LEN - 1);
  const bool has_id = num_member(conv, "fasceneid", &id) && id >= 0 && id <= 0xFFFFFF;
  if (const char* atcmd = str_member(conv, "atcmd", 20); atcmd != nullptr && cJSON_HasObjectItem(conv, "bin"))
    return form_bin(conv, rec, atcmd);
  if (has_room && has_key)
    return at_roomset_msg_add_queue(static_cast<uint8_t>(room), static_cast<uint8_t>(key), addr);
  if (has_room) return at_other_roomset_msg_add_queue(static_cast<uint8_t>(room), addr);
  // Once key, type, fasceneid and reqId are all present, a type other than bind or unbind returns
  // -1 without trying the device form.
  if (has_key && type != nullptr && has_id && reqId != nullptr) {
    const uint32_t scene = static_cast<uint32_t>(id);
    // FA_MODEL_LARGE_PANEL devices use their own bind queue; unbind is shared.
    if (strcmp(type, "bind") == 0)
      return fastcon_model_has(rec.mid, FA_MODEL_LARGE_PANEL)
                 ? at_blswitch_scene_msg_bind_queue(scene, static_cast<uint8_t>(key), addr, reqId)
                 : at_scene_msg_bind_queue(scene, static_cast<uint8_t>(key), addr, reqId);
    if (strcmp(type, "unbind") == 0) return at_scene_msg_unbind_queue(scene, static_cast<uint8_t>(key), addr, reqId);
    return -1;
  }
  // The device form needs "addr" from 0 to 65535; "devicetype" is cast to one byte as given.
  if (has_key && type != nullptr && num_member(conv, "addr", &devaddr) && num_member(conv, "devicetype", &devtype) &&
      devaddr >= 0 && devaddr <= 65535) {
    const auto k = static_cast<uint8_t>(key);
    const auto d = static_cast<uint16_t>(devaddr);
    const auto t = static_cast<uint8_t>(devtype);
    if (strcmp(type, "bind") == 0) return at_device_msg_bind_queue(k, addr, d, t);
    if (strcmp(type, "unbind") == 0) return at_device_msg_unbind_queue(k, addr, d, t);
    return -1;
  }
  if (type != nullptr && strcmp(type, "delete") == 0 && has_id)
    return at_scene_msg_delete_queue(static_cast<uint32_t>(id), addr);
  FASTCON_LOG(FA_DBG_ERROR, "[%s]no command form in the request\n\r", "fastcon_cmd_to_at");
  return -1;
}

// ---- device control ----

namespace {

// Walks opt and p by index, reading the device's limit row again for every entry, so a Limit
// earlier in the same request is seen by a later CurPercent. Example: a row with up 0 and low 1,
// opt ["Limit","CurPercent"], p [1,50]: Limit 1 sets up to 1 in the row, then CurPercent finds
// both set and reports 50.
void curtain_limits(const host_fastcon_devcie_info_t& rec, const cJSON* opt, const cJSON* p) {
  const char* lp = kivo_path(KIVO_PATH_FASTCON_LIMIT_DB);
  for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
    const cJSON* name = cJSON_GetArrayItem(opt, i);
    const cJSON* val = cJSON_GetArrayItem(p, i);
    if (!cJSON_IsString(name) || !cJSON_IsNumber(val)) continue;
    const int v = val->valueint;
    std::vector<host_limit_set_info_t> lim;
    const bool have = fastcon_limit_sql_table_select(lp, FA_LIMIT_TABLE, "LIMITADDR", rec.addr, &lim) > 0;
    // Limit 1 and 2 set the upper and lower flag, 3 and 4 clear them, 5 clears both.
    if (strcmp(name->valuestring, "Limit") == 0 && v >= 1 && v <= 5) {
      host_limit_set_info_t l{static_cast<uint16_t>(rec.addr), 0, 0};
      if (have) l = lim[0];
      if (v == 1) l.uplimitsetting = 1;
      if (v == 2) l.lowlimitsetting = 1;
      if (v == 3 || v == 5) l.uplimitsetting = 0;
      if (v == 4 || v == 5) l.lowlimitsetting = 0;
      // An existing row has both flags rewritten; without a row one is inserted, except for 5,
      // which would only insert a row with both flags clear.
      if (have) {
        (void)fastcon_limit_sql_table_update(lp, FA_LIMIT_TABLE, rec.addr, "UPLIMITSET", l.uplimitsetting);
        (void)fastcon_limit_sql_table_update(lp, FA_LIMIT_TABLE, rec.addr, "LOWLIMITSET", l.lowlimitsetting);
      } else if (v != 5) {
        (void)fastcon_limit_sql_table_insert(lp, FA_LIMIT_TABLE, l);
      }
      // The status carries the two resulting flags as its last bytes, whether or not the table
      // write succeeded.
      fastcon_default_status(rec, {0x90, 0x00, 0x64, 0, 0, 0, 0, l.uplimitsetting, l.lowlimitsetting});
    } else if (strcmp(name->valuestring, "CurPercent") == 0 && v >= 0 && v <= 100) {
      // A percent from 0 to 100 is reported only when the stored row has both limits set;
      // otherwise only a line is logged.
      if (have && lim[0].uplimitsetting && lim[0].lowlimitsetting)
        fastcon_default_status(rec, {0x90, 0x00, static_cast<uint8_t>(v), 0, 0, 0, 0, 1, 1});
      else
        FASTCON_LOG(FA_DBG_LOG, "[FASTCON]The roller shutter control is not equipped with a limit stop!\n\r");
    }
  }
}

// Needs exactly two entries, each a string name with a number, naming Speed and one of the
// gradients, each value within 0..255; otherwise nothing is queued. Example: opt
// ["ColorGradient","Speed"], p [120,10] queues the colour command with 120 at speed 10; two
// gradients leave speed at -1 and queue nothing.
void colour_light(const host_fastcon_devcie_info_t& rec, const cJSON* opt, const cJSON* p) {
  if (cJSON_GetArraySize(opt) != 2) return;
  double grad = -1, speed = -1;
  const char* kind = nullptr;
  for (int i = 0; i < 2; ++i) {
    const cJSON* name = cJSON_GetArrayItem(opt, i);
    const cJSON* val = cJSON_GetArrayItem(p, i);
    if (!cJSON_IsString(name) || !cJSON_IsNumber(val)) return;
    if (strcmp(name->valuestring, "Speed") == 0) speed = val->valuedouble;
    else if (strcmp(name->valuestring, "ColorGradient") == 0 || strcmp(name->valuestring, "ColorTempGradient") == 0) {
      kind = name->valuestring;
      grad = val->valuedouble;
    }
  }
  if (kind == nullptr || speed < 0 || speed > 255 || grad < 0 || grad > 255) return;
  const uint16_t a = static_cast<uint16_t>(rec.addr);
  if (strcmp(kind, "ColorGradient") == 0) (void)at_led_color_ctrl_msg_add_queue(a, static_cast<int>(grad), static_cast<uint8_t>(speed));
  else (void)at_led_temp_ctrl_msg_add_queue(a, static_cast<int>(grad), static_cast<uint8_t>(speed));
  pending_status(rec);
}

}  // namespace

// Requests pass only when fastcon_request_event_pack_get accepts the envelope's tcid. Model steps
// run first for each record of the target MAC; then the whole request is converted and queued
// once, for the first record only.
void fastcon_ctrl_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]recive ctrl event: %s\n\r", event);
  kivo_cjson_ptr req(fastcon_request_event_pack_get(event));
  if (!req) return;
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(req.get(), "t");
  // "jsonCmd" is renamed to "cmd" before the request reaches the converter.
  if (cJSON_IsString(t) && strcmp(t->valuestring, "jsonCmd") == 0) {
    cJSON_ReplaceItemInObjectCaseSensitive(req.get(), "t", cJSON_CreateString("cmd"));
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]t field updated: jsonCmd -> cmd\n\r");
  }
  // The target is "sub", else "mac"; a command that names neither (a cloud
  // command addressed by its topic alone) is for the envelope's target, which
  // the converter then sees as its "sub".
  if (!cJSON_HasObjectItem(req.get(), "sub") && !cJSON_HasObjectItem(req.get(), "mac")) {
    kivo_cjson_ptr env(cJSON_Parse(event));
    const char* tcid = str_member(env.get(), "tcid", 14);
    if (tcid != nullptr) cJSON_AddStringToObject(req.get(), "sub", tcid);
  }
  const char* mac = str_member(req.get(), "sub", 14);
  if (mac == nullptr) mac = str_member(req.get(), "mac", 14);
  // Only the first 12 characters of the target select the device records; a shorter target ends
  // here.
  if (mac == nullptr || strlen(mac) < 12) return;
  const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_mac(std::string(mac, 12).c_str());
  if (recs.empty()) return;
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(req.get(), "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(req.get(), "p");
  if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
    for (const host_fastcon_devcie_info_t& rec : recs) {
      // At most one model step runs per record, backlight before curtain before colour; every
      // "brightness" entry from 0 to 255 queues its own backlight command.
      if (fastcon_model_has(rec.mid, FA_MODEL_BACKLIGHT)) {
        for (int i = 0; i < cJSON_GetArraySize(opt); ++i) {
          const cJSON* n = cJSON_GetArrayItem(opt, i);
          const cJSON* v = cJSON_GetArrayItem(p, i);
          if (cJSON_IsString(n) && strcmp(n->valuestring, "brightness") == 0 && cJSON_IsNumber(v) && v->valueint >= 0 &&
              v->valueint <= 255)
            (void)at_backlight_ctrl_msg_add_queue(static_cast<uint16_t>(rec.addr), static_cast<uint8_t>(v->valueint));
        }
      } else if (fastcon_model_has(rec.mid, FA_MODEL_LIMIT_CURTAIN)) {
        curtain_limits(rec, opt, p);
      } else if (fastcon_model_has(rec.mid, FA_MODEL_COLOUR_LIGHT)) {
        colour_light(rec, opt, p);
      }
    }
  }
  // This generic conversion runs for every model after the steps above, so one request may queue
  // both kinds of command.
  kivo_cjson_ptr conv(fastcon_json_to_hex(recs[0].mid, req.get()));
  if (conv) (void)fastcon_cmd_to_at(conv.get(), recs[0]);
}

// ---- pairing, status, locks, checks ----

void fastcon_key_handle(const char*, const char* event) {
  // A "key" column of "matching" queues pair start and calls fastcon_pair_send(0); "reset" calls
  // kivo_rm_kivo_info_db; any other value only logs.
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  const cJSON* plain = plaintext_of(msg.get(), "fastcon_key_handle");
  if (plain == nullptr) return;
  const cJSON* key = column(plain, "key");
  if (key == nullptr) {
    FASTCON_LOG(FA_DBG_LOG, "[%s]not a key event\n\r", "fastcon_key_handle");
    return;
  }
  if (cJSON_IsString(key) && strcmp(key->valuestring, "matching") == 0) {
    (void)at_pairstart_msg_add_queue();
    fastcon_pair_send(0);
  } else if (cJSON_IsString(key) && strcmp(key->valuestring, "reset") == 0) {
    kivo_rm_kivo_info_db();
  } else {
    FASTCON_LOG(FA_DBG_LOG, "[%s]not a success value\n\r", "fastcon_key_handle");
  }
}

// Both "success" and "fail" of the "matching" column queue a pair-stop command.
void fastcon_status_handle(const char*, const char* event) {
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  const cJSON* plain = plaintext_of(msg.get(), "fastcon_status_handle");
  if (plain == nullptr) return;
  const cJSON* v = column(plain, "matching");
  if (v == nullptr) {
    FASTCON_LOG(FA_DBG_LOG, "[%s]not a status event\n\r", "fastcon_status_handle");
    return;
  }
  if (cJSON_IsString(v) && (strcmp(v->valuestring, "success") == 0 || strcmp(v->valuestring, "fail") == 0))
    (void)at_pairstop_msg_add_queue();
  else
    FASTCON_LOG(FA_DBG_LOG, "[%s]not a success status value\n\r", "fastcon_status_handle");
}

// Stores the "scenelock" value whatever it is, but sends the locks only when it is 1, together
// with the stored second lock.
void fastcon_scene_lock_handle(const char*, const char* event) {
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  const cJSON* plain = plaintext_of(msg.get(), "fastcon_scene_lock_handle");
  const cJSON* v = plain != nullptr ? column(plain, "scenelock") : nullptr;
  if (!cJSON_IsNumber(v)) return;
  fastcon_state().scene_lock_one.store(v->valueint);
  if (v->valueint == 1) fastcon_scene_lock_send(1, fastcon_state().scene_lock_two.load());
}

// Stores the second lock and sends only when it is 0, together with the stored first lock; unlike
// the first lock, dat[0] is taken without reading "cols".
void fastcon_scene2_lock_handle(const char*, const char* event) {
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  // The lock is the first number of the event's columns body (or its "scenelock2" member).
  const cJSON* plain = cJSON_GetObjectItemCaseSensitive(msg.get(), "plaintext");
  const cJSON* v = cJSON_GetObjectItemCaseSensitive(msg.get(), "scenelock2");
  // A top-level "scenelock2" number comes before the plaintext's first value.
  if (!cJSON_IsNumber(v) && cJSON_IsObject(plain)) v = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain, "dat"), 0);
  if (!cJSON_IsNumber(v)) return;
  fastcon_state().scene_lock_two.store(v->valueint);
  if (v->valueint == 0) fastcon_scene_lock_send(fastcon_state().scene_lock_one.load(), 0);
}

// "sub" of "0" queries every offline device; otherwise its first 12 characters select the records
// to query, an unknown MAC passing an empty list and a shorter value querying nothing.
void fastcon_query_device_handle(const char*, const char* event) {
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]%s\n\r", event);
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  // Taken from the body first, then from the message's top level, up to 16 characters.
  const char* sub = str_member(fastcon_event_body(msg.get()), "sub", 16);
  if (sub == nullptr) sub = str_member(msg.get(), "sub", 16);
  if (sub == nullptr) return;
  if (strcmp(sub, "0") == 0) {
    fastcon_whole_offline_device_query();
    return;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon_single_device_query[%s]\n\r", sub);
  if (strlen(sub) >= 12) fastcon_part_device_query(fastcon_db_device_by_mac(std::string(sub, 12).c_str()));
}

// ---- device removal ----

void fastcon_forget_device(const char* mac) {
  // For each record of the MAC it replaces the delete-table row for the record's address and
  // queues its model's reset burst, then removes every info row of the MAC. A MAC shorter than 12
  // characters does nothing; an unknown one only runs the info delete.
  if (mac == nullptr || strlen(mac) < 12) return;
  const std::string m(mac, 12);
  const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_mac(m.c_str());
  const char* delp = kivo_path(KIVO_PATH_FASTCON_DELETE_DB);
  for (const host_fastcon_devcie_info_t& r : recs) {
    host_delete_info_t d{static_cast<uint16_t>(r.addr), {}, {}};
    snprintf(d.mac, sizeof d.mac, "%s", r.mac);
    snprintf(d.mid, sizeof d.mid, "%s", r.mid);
    (void)fastcon_delete_sql_table_delete(delp, FA_DELETE_TABLE, "DELETEADDR", r.addr);
    (void)fastcon_delete_sql_table_insert(delp, FA_DELETE_TABLE, d);
    const uint16_t a = static_cast<uint16_t>(r.addr);
    // The model's reset kind picks the burst: six cube or six scene-switch resets, or five control
    // resets for any other model.
    const fastcon_reset_t reset = fastcon_model(r.mid).reset;
    if (reset == FA_RESET_CUBE) {
      FASTCON_LOG(FA_DBG_LOG, "[FASTCON]delete device is cube\n\r");
      for (int i = 0; i < 6; ++i) (void)at_cube_reset_msg_queue(12345, 15, a);
    } else if (reset == FA_RESET_SCENE_SWITCH) {
      FASTCON_LOG(FA_DBG_LOG, "[FASTCON]delete device is scene switch\n\r");
      for (int i = 0; i < 6; ++i) (void)at_scene_switch_reset_msg_queue(12345, 15, a);
    } else {
      FASTCON_LOG(FA_DBG_LOG, "[FASTCON]delete device is not scene switch\n\r");
      for (int i = 0; i < 5; ++i) (void)at_ctrl_reset_msg_add_queue(a);
    }
  }
  (void)fastcon_info_sql_table_delete(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, "MAC", m.c_str());
}

void fastcon_device_delete_handle(const char*, const char* event) {
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  // fastcon_forget_device ignores a missing or short "mac".
  fastcon_forget_device(str_member(fastcon_event_body(msg.get()), "mac", 16));
}

// ---- device to key binding ----

void fastcon_device_bind_handle(const char*, const char* event) {
  // Builds a converter request from the body: "subMac" must be exactly 12 characters naming a
  // known device, "keyid" 1 to 16 and "type" bind or unbind.
  kivo_cjson_ptr msg(fastcon_event_pack_get(event));
  if (!msg) return;
  const cJSON* body = fastcon_event_body(msg.get());
  double addr = 0, keyid = 0;
  const char* sub = str_member(body, "subMac", 12);
  const char* type = str_member(body, "type", 8);
  if (!num_member(body, "addr", &addr) || sub == nullptr || strlen(sub) != 12 || !num_member(body, "keyid", &keyid) ||
      keyid < 1 || keyid > 16 || type == nullptr || (strcmp(type, "bind") != 0 && strcmp(type, "unbind") != 0))
    return;
  const std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_mac(sub);
  if (recs.empty()) return;
  const host_fastcon_devcie_info_t& dev = recs[0];
  kivo_cjson_ptr req(cJSON_CreateObject());
  // "devicetype" is added only when the device's model has a non-zero bind_devicetype.
  if (const uint8_t devicetype = fastcon_model(dev.mid).bind_devicetype; devicetype != 0)
    cJSON_AddNumberToObject(req.get(), "devicetype", devicetype);
  cJSON_AddNumberToObject(req.get(), "addr", addr);
  cJSON_AddStringToObject(req.get(), "mac", sub);
  // The key is sent zero-based: keyid 3 becomes 2.
  cJSON_AddNumberToObject(req.get(), "keyid", keyid - 1);
  cJSON_AddStringToObject(req.get(), "atcmd", "AT_SCENE");
  cJSON_AddStringToObject(req.get(), "type", type);
  kivo_cjson_ptr conv(fastcon_json_to_hex(dev.mid, req.get()));
  if (!conv) return;
  // The same converted request is queued three times, for the first record of subMac.
  for (int i = 0; i < 3; ++i) (void)fastcon_cmd_to_at(conv.get(), dev);
}
