// The provisioning service's texts. See ble_prov_texts.h.
#include "ble/ble_prov_texts.h"

#include "runtime/codec/kivo_json_frame.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

// Assembles the phone's writes into JSON objects and prepares replies for notification. feed
// appends each write to buf_ and parses the whole buffer after every write. Once the buffer parses
// as an object, feed passes it to sort together with its unformatted re-serialisation. sort queues
// envelopes ("pack") at once and sends chunks ("CP") through cp_ until a set joins, then takes the
// package text out of the joined set. ble_send_prepare either returns the reply whole or splits it
// under a random tag with ble_cp_split.
void ble_rx_t::feed(const uint8_t* data, size_t len, std::vector<std::string>* requests) {
  if (data == nullptr || len == 0 || requests == nullptr) return;
  // The write that would overflow is dropped together with everything buffered: 4000 buffered
  // bytes plus a 100-byte write make 4100, which is over 4096, so the buffer is left empty.
  if (buf_.size() + len > BLE_RX_ASSEMBLY_MAX) {
    KIVO_LOGW("BLE message longer than %zu bytes, discarded\n", BLE_RX_ASSEMBLY_MAX);
    buf_.clear();
    return;
  }
  // A write that is a whole object by itself starts a new message: what an
  // earlier write left unfinished (a write lost on the way) is dropped
  // rather than left to swallow every later message up to the bound.
  if (!buf_.empty() && kivo_json_object_complete(reinterpret_cast<const char*>(data), len)) {
    KIVO_LOGW("unfinished BLE message of %zu bytes dropped for a new one\n", buf_.size());
    buf_.clear();
  }
  buf_.append(reinterpret_cast<const char*>(data), len);
  if (buf_[0] != '{') {
    KIVO_LOGW("first byte isn't {\n");
    buf_.clear();
    return;
  }
  kivo_cjson_ptr root(cJSON_ParseWithLength(buf_.data(), buf_.size()));
  if (!root) {
    // Braces that already close the object: no further write can mend it.
    if (kivo_json_object_complete(buf_.data(), buf_.size())) {
      KIVO_LOGW("j_data invalid!\n");
      buf_.clear();
      return;
    }
    KIVO_LOGI("data is incomplete,\n");
    return;
  }
  buf_.clear();
  // The request passed on is cJSON's compact re-serialisation, not the bytes as written.
  kivo_cjson_text compact(cJSON_PrintUnformatted(root.get()));
  if (!compact) return;
  if (!cJSON_IsObject(root.get())) {
    KIVO_LOGW("j_data invalid!\n");
    return;
  }
  sort(root.get(), compact.get(), requests);
}

void ble_rx_t::reset() {
  buf_.clear();
  cp_ = ble_cp_assembler_t();
}

void ble_rx_t::sort(const cJSON* root, const std::string& text, std::vector<std::string>* requests) {
  // Checked first, so an object with both keys is treated as an envelope.
  if (cJSON_HasObjectItem(root, "pack")) {
    requests->push_back(text);
    return;
  }
  if (!cJSON_HasObjectItem(root, "CP")) {
    KIVO_LOGW("BLE message is neither a request nor a chunk, ignored\n");
    return;
  }
  std::string joined;
  if (cp_.add(root, &joined) != BLE_CP_JOINED) return;
  std::vector<char> src(joined.begin(), joined.end());
  src.push_back('\0');
  char package[BLE_RX_PACKAGE_MAX] = {0};
  if (kivo_json_package_get(src.data(), package, sizeof package) == nullptr) {
    KIVO_LOGW("joined chunks hold no JSON package of at most %d characters\n", BLE_RX_PACKAGE_MAX - 1);
    return;
  }
  requests->push_back(package);
}

int ble_send_prepare(const char* data, size_t len, int usable_mtu, size_t whole_max, size_t max_len,
                     std::vector<std::string>* out) {
  if (data == nullptr || len == 0 || out == nullptr) return -1;
  out->clear();
  const bool chunkable = usable_mtu >= static_cast<int>(BLE_CP_PIECE_MAX) + 1;
  // A negative MTU counts as 0. When chunks cannot fit, a text within whole_max is sent whole even
  // if it is longer than one notification.
  if (len <= whole_max && (len <= static_cast<size_t>(usable_mtu > 0 ? usable_mtu : 0) || !chunkable)) {
    out->emplace_back(data, len);
    return 0;
  }
  if (!chunkable) {
    KIVO_LOGW("reply of %zu bytes dropped: usable MTU %d is too small for chunks\n", len, usable_mtu);
    return -1;
  }
  if (len > max_len) {
    KIVO_LOGW("reply of %zu bytes is too long for BLE, dropped\n", len);
    return -1;
  }
  // Zero-filled with one extra byte so the tag is a terminated string.
  char tag[BLE_CP_TAG_LEN + 1] = {0};
  if (random_key_create(tag, static_cast<int>(BLE_CP_TAG_LEN)) != 0) return -1;
  // Enough pins for the longest allowed reply: max_len divided by the piece size, rounded up.
  const int max_pins = static_cast<int>((max_len + BLE_CP_PIECE_MAX - 1) / BLE_CP_PIECE_MAX);
  if (ble_cp_split(std::string(data, len), tag, out, max_pins, static_cast<size_t>(usable_mtu)) != 0) {
    KIVO_LOGW("reply of %zu bytes could not be chunked\n", len);
    out->clear();
    return -1;
  }
  KIVO_LOGI("pins:%zu\n", out->size());
  for (const std::string& c : *out) KIVO_LOGD("allocate CP packe:len:%zu , data:%s\n", c.size(), kivo_mask_payload(c).c_str());
  return 0;
}
