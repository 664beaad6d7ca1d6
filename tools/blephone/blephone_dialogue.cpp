// The phone app's provisioning dialogue.
#include "blephone_dialogue.h"

#include <cjson/cJSON.h>

#include <chrono>
#include <cstring>

#include "ble/ble_cp_chunks.h"
#include "ble/ble_gatt_db.h"
#include "devsim_wire.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_raii.h"

namespace {

// Start of the expected 27-character local name; blephone_check_adv appends four MAC hex digits
// and a mode suffix.
constexpr const char* k_name_prefix = "KV-Mbridge_70503_10_";

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Lower-case hex, two digits per byte, so {0xAB, 0x01} gives "ab01".
std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Returns the member's text, or "" when it is missing or not a string, so callers can compare
// without null checks.
std::string member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(m) ? m->valuestring : "";
}

// 128-bit UUID of a 16-bit FDxx on the Bluetooth base, little-endian.
blephone_bytes_t base_uuid(uint16_t v) {
  // In little-endian order the 16-bit value sits at bytes 12 and 13; 0xFD03 puts 03 FD there.
  blephone_bytes_t u = {0xFB, 0x34, 0x9B, 0x5F, 0x80, 0x00, 0x00, 0x80, 0x00, 0x10, 0x00, 0x00,
                        static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8), 0x00, 0x00};
  return u;
}

}  // namespace

// Checks an advertiser against a fixed layout and reports the first mismatch in *why. Each failure
// sets *why and returns false in one statement through the comma operator. *mac is set once the
// advertising data passes, before the scan response is checked.
bool blephone_check_adv(const blephone_adv_t& a, bool test_mode, std::string* mac, std::string* name,
                        std::string* why) {
  const blephone_bytes_t& d = a.adv;
  // 22 bytes means a 3-byte flags structure plus a 19-byte manufacturer structure (length byte
  // 0x12 = 18, plus the length byte itself).
  if (d.size() != 22) return *why = "advertising data of " + std::to_string(d.size()) + " bytes, not 22", false;
  if (d[0] != 0x02 || d[1] != 0x01 || d[2] != 0x06) return *why = "advertising data without the flags 0x06", false;
  if (d[3] != 0x12 || d[4] != 0xFF) return *why = "no manufacturer data of 17 bytes", false;
  // company id (2), 00 00 01, MAC (6), 0x10, five zero bytes
  if (d[7] != 0x00 || d[8] != 0x00 || d[9] != 0x01 || d[16] != 0x10)
    return *why = "manufacturer data layout differs: " + hex(d.data(), d.size()), false;
  for (int i = 17; i < 22; ++i)
    if (d[i] != 0) return *why = "manufacturer data does not end in five zero bytes", false;
  *mac = hex(d.data() + 10, 6);
  const blephone_bytes_t& r = a.scan_rsp;
  // 29 bytes means length 0x1C (28), covering type 0x09 and 27 name bytes, plus the length byte.
  if (r.size() != 29 || r[0] != 0x1C || r[1] != 0x09)
    return *why = "scan response is not one complete local name of 27 characters: " + hex(r.data(), r.size()), false;
  name->assign(reinterpret_cast<const char*>(r.data() + 2), 27);
  // Hex digits 8..11 of the MAC are its last two bytes: MAC "a1b2c3d4e5f6" gives the prefix +
  // "e5f6" + "_TS" in test mode or "_F5" otherwise.
  const std::string want = std::string(k_name_prefix) + mac->substr(8, 4) + (test_mode ? "_TS" : "_F5");
  if (*name != want) return *why = "local name \"" + *name + "\", expected \"" + want + "\"", false;
  if (!a.connectable) return *why = "the advertisement is not connectable", false;
  return true;
}

// Runs three discovery sweeps over all handles, writes the services and characteristics into
// *report, then compares the result with the fixed layout. The first difference ends the check
// with a reason, after *report has already been filled.
bool blephone_discover(blephone_central_t* c, std::string* report, std::string* why) {
  std::vector<blephone_attr_t> services, chars, infos;
  if (!c->read_by_group(0x0001, 0xFFFF, BLE_UUID_PRIMARY_SERVICE, &services))
    return *why = "service discovery failed: " + c->error(), false;
  if (!c->read_by_type(0x0001, 0xFFFF, BLE_UUID_CHARACTERISTIC, &chars))
    return *why = "characteristic discovery failed: " + c->error(), false;
  if (!c->find_information(0x0001, 0xFFFF, &infos)) return *why = "descriptor discovery failed: " + c->error(), false;
  char line[160];
  for (const auto& s : services) {
    std::snprintf(line, sizeof(line), "service 0x%04x uuid %s\n", s.handle, hex(s.value.data(), s.value.size()).c_str());
    *report += line;
  }
  for (const auto& ch : chars) {
    std::snprintf(line, sizeof(line), "characteristic 0x%04x %s\n", ch.handle,
                  hex(ch.value.data(), ch.value.size()).c_str());
    *report += line;
  }
  // The documented layout: GAP at 1, GATT at 4, the service (128-bit
  // 0000fd06-173c-93d2-488e-fe144d2e12a2) at 7; FD03 write at 9, FD04 notify
  // at 0x0B with its configuration at 0x0C, FD05 read at 0x0E, FD06 at 0x10.
  static const blephone_bytes_t svc = {0xA2, 0x12, 0x2E, 0x4D, 0x14, 0xFE, 0x8E, 0x48,
                                       0xD2, 0x93, 0x3C, 0x17, 0x06, 0xFD, 0x00, 0x00};
  // Exactly three primary services, at handles 1, 4 and 7, with the third carrying the 128-bit
  // UUID above.
  if (services.size() != 3 || services[0].handle != 1 || services[1].handle != 4 || services[2].handle != 7 ||
      services[2].value != svc)
    return *why = "the services are not the documented ones", false;
  // One expected characteristic: declaration handle, properties byte, value handle and UUID.
  // Entries with base128 set are expected as full 128-bit UUIDs built by base_uuid.
  struct want_t {
    uint16_t decl;
    uint8_t props;
    uint16_t value;
    uint16_t uuid;
    bool base128;
  } wants[] = {{0x0002, 0x02, 0x0003, 0x2A00, false}, {0x0005, 0x02, 0x0006, 0x2B2A, false},
               {0x0008, 0x08, 0x0009, 0xFD03, true},  {0x000A, 0x10, 0x000B, 0xFD04, true},
               {0x000D, 0x02, 0x000E, 0xFD05, true},  {0x000F, 0x02, 0x0010, 0xFD06, true}};
  if (chars.size() != 6) return *why = std::to_string(chars.size()) + " characteristics, not 6", false;
  for (size_t i = 0; i < 6; ++i) {
    const want_t& w = wants[i];
    const blephone_attr_t& ch = chars[i];
    // A declaration value is the properties byte, the value handle low byte first, then the UUID.
    blephone_bytes_t expect = {w.props, static_cast<uint8_t>(w.value & 0xFF), static_cast<uint8_t>(w.value >> 8)};
    const blephone_bytes_t uuid =
        w.base128 ? base_uuid(w.uuid) : blephone_bytes_t{static_cast<uint8_t>(w.uuid & 0xFF), static_cast<uint8_t>(w.uuid >> 8)};
    expect.insert(expect.end(), uuid.begin(), uuid.end());
    // A 16-bit Bluetooth UUID may also come in the short form.
    blephone_bytes_t short_form = {w.props, static_cast<uint8_t>(w.value & 0xFF), static_cast<uint8_t>(w.value >> 8),
                                   static_cast<uint8_t>(w.uuid & 0xFF), static_cast<uint8_t>(w.uuid >> 8)};
    // Characteristics must come in exactly this order; a mismatch names the handle that differed.
    if (ch.handle != w.decl || (ch.value != expect && ch.value != short_form)) {
      std::snprintf(line, sizeof(line), "characteristic at 0x%04x is not the documented one", ch.handle);
      return *why = line, false;
    }
  }
  bool ccc = false;
  for (const auto& in : infos)
    if (in.handle == BLE_HANDLE_FD04_CCC && in.type == blephone_bytes_t{0x02, 0x29}) ccc = true;
  if (!ccc) return *why = "no client characteristic configuration at 0x000C", false;
  // infos is in the order the server returned it; its front and back give the handle range.
  std::snprintf(line, sizeof(line), "attributes found: %zu (0x%04x..0x%04x)\n", infos.size(),
                infos.empty() ? 0 : infos.front().handle, infos.empty() ? 0 : infos.back().handle);
  *report += line;
  return true;
}

bool blephone_send_text(blephone_central_t* c, const std::string& text, bool chunk, int* chunks_out) {
  *chunks_out = 0;
  // Text that fits one Write Request goes unsplit unless chunk is set. Otherwise it is split under
  // a fresh random tag and each chunk is written separately; a chunk longer than MTU-3 becomes a
  // long write.
  if (!chunk && text.size() + 3 <= c->mtu())
    return c->write(BLE_HANDLE_FD03, blephone_bytes_t(text.begin(), text.end()));
  char tag[BLE_CP_TAG_LEN + 1] = {};
  if (random_key_create(tag, static_cast<int>(BLE_CP_TAG_LEN)) != 0) return false;
  std::vector<std::string> chunks;
  if (ble_cp_split(text, tag, &chunks) != 0) return false;
  for (const std::string& ch : chunks) {
    if (!c->write(BLE_HANDLE_FD03, blephone_bytes_t(ch.begin(), ch.end()))) return false;
    ++*chunks_out;
  }
  return true;
}

// Takes notifications until a text is complete. A JSON object whose "t" is not "CP" is returned
// whole, and "CP" chunks go to the assembler until it reports BLE_CP_JOINED. Values from handles
// other than FD04 and values that are not JSON objects are skipped. One deadline covers the whole
// loop, not each notification.
bool blephone_receive_text(blephone_central_t* c, int timeout_ms, std::string* text, int* chunks_in) {
  *chunks_in = 0;
  ble_cp_assembler_t cp;
  const int64_t end = now_ms() + timeout_ms;
  for (;;) {
    const int64_t left = end - now_ms();
    uint16_t handle = 0;
    blephone_bytes_t value;
    if (left <= 0 || !c->next_notification(static_cast<int>(left), &handle, &value)) return false;
    if (handle != BLE_HANDLE_FD04) continue;
    const std::string s(value.begin(), value.end());
    kivo_cjson_ptr root(cJSON_Parse(s.c_str()));
    if (!cJSON_IsObject(root.get())) continue;
    if (member(root.get(), "t") != "CP") {
      *text = s;
      return true;
    }
    ++*chunks_in;
    std::string joined;
    if (cp.add(root.get(), &joined) == BLE_CP_JOINED) {
      *text = joined;
      return true;
    }
  }
}

namespace {

// Wraps inner in a "pack" object; for every i except 2 it is encrypted with key first. An empty
// result means failure.
std::string envelope(int i, const std::string& key, const std::string& inner) {
  std::string pack = inner;
  if (i != 2 && !devsim_encrypt(key, inner, &pack)) return "";
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "pack");
  cJSON_AddNumberToObject(o.get(), "i", i);
  cJSON_AddNumberToObject(o.get(), "pIn", 1);
  cJSON_AddNumberToObject(o.get(), "uid", 0);
  cJSON_AddStringToObject(o.get(), "pack", pack.c_str());
  kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
  return t ? t.get() : "";
}

}  // namespace

// Runs three exchanges in order: bind, GnetDev and homeBind. The bind answer supplies *random_key,
// which seals the later requests. Each finished exchange appends a step with its reply, chunk
// counts and duration.
bool blephone_provision(blephone_central_t* c, const blephone_provision_t& opt, std::vector<blephone_step_t>* steps,
                        std::string* random_key, const std::function<void(const std::string&)>& other,
                        std::string* why) {
  // Seals with the default key when i is 1 and with *random_key otherwise, then waits for a reply
  // whose inner "t" equals answer. Replies that cannot be opened, or that carry another type, go
  // to other and the wait goes on. The deadline counts from before the send, so time spent writing
  // uses up opt.timeout_ms.
  auto exchange = [&](const char* name, const char* answer, int i, const std::string& inner, std::string* reply) {
    blephone_step_t step;
    step.name = name;
    const int64_t t0 = now_ms();
    const std::string text = envelope(i, i == 1 ? std::string(kDevsimDefaultKey) : *random_key, inner);
    if (text.empty()) return *why = std::string(name) + ": cannot seal the request", false;
    if (!blephone_send_text(c, text, opt.always_chunk, &step.chunks_out))
      return *why = std::string(name) + ": write failed: " + c->error(), false;
    const int64_t end = t0 + opt.timeout_ms;
    for (;;) {
      std::string got;
      int chunks = 0;
      const int64_t left = end - now_ms();
      if (left <= 0 || !blephone_receive_text(c, static_cast<int>(left), &got, &chunks))
        return *why = std::string(name) + ": no \"" + answer + "\" answer", false;
      devsim_opened_t opened;
      std::string err;
      if (!devsim_open(got, {*random_key}, kDevsimDefaultKey, &opened, &err)) {
        if (other) other("unreadable text: " + got + " (" + err + ")");
        continue;
      }
      if (opened.inner_t != answer) {
        if (other) other(opened.inner);
        continue;
      }
      step.chunks_in = chunks;
      step.reply = opened.inner;
      step.ms = now_ms() - t0;
      *reply = opened.inner;
      steps->push_back(step);
      return true;
    }
  };

  std::string reply;
  if (!exchange("bind", "blekey", 1, "{\"t\":\"bind\"}", &reply)) return false;
  {
    kivo_cjson_ptr r(cJSON_Parse(reply.c_str()));
    *random_key = member(r.get(), "key");
    // A missing key makes member return "", which fails this length check as well.
    if (random_key->size() != 16) return *why = "blekey without a 16-character key: " + reply, false;
  }
  {
    kivo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", "GnetDev");
    cJSON_AddNumberToObject(o.get(), "GnetID", opt.gnet_id);
    cJSON_AddStringToObject(o.get(), "GnetKey", opt.gnet_key.c_str());
    cJSON_AddNumberToObject(o.get(), "BleinfoSend", 1);
    cJSON_AddStringToObject(o.get(), "ssid", opt.ssid.c_str());
    cJSON_AddStringToObject(o.get(), "psw", opt.psw.c_str());
    cJSON_AddStringToObject(o.get(), "host", opt.host.c_str());
    kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
    // i 0 seals the request with the key from the bind answer.
    if (!exchange("GnetDev", "GnetOK", 0, t.get(), &reply)) return false;
  }
  {
    kivo_cjson_ptr o(cJSON_CreateObject());
    cJSON_AddStringToObject(o.get(), "t", "homeBind");
    cJSON_AddNumberToObject(o.get(), "homeId", opt.home_id);
    cJSON_AddStringToObject(o.get(), "homeMac", opt.home_mac.c_str());
    cJSON_AddStringToObject(o.get(), "homeKey", opt.home_key.c_str());
    kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
    if (!exchange("homeBind", "homeBindOk", 0, t.get(), &reply)) return false;
  }
  return true;
}
