// The texts of the BLE provisioning dialogue, their envelope, and the
// completion of a pairing. See kivo_handle_ble.h.
#include <cjson/cJSON.h>

#include <cstring>
#include <vector>

#include "ble/kivo_bt_data.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "protocol/handlers/kivo_handle_ble.h"
#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// Empty string for a null object or when printing fails.
std::string print(const cJSON* o) {
  kivo_cjson_text t(o ? cJSON_PrintUnformatted(o) : nullptr);
  return t ? std::string(t.get()) : std::string();
}

// The caller owns the new object; every text maker here wraps it in kivo_cjson_ptr.
cJSON* typed(const char* t) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "t", t);
  return o;
}

}  // namespace

// Null strings become empty ones; IsCP and Gnet are always 1 and 2.
std::string bt_send_blekey_make(const char* key, int subCnt, const char* mac) {
  kivo_cjson_ptr o(typed("blekey"));
  cJSON_AddStringToObject(o.get(), "key", key ? key : "");
  cJSON_AddStringToObject(o.get(), "mac", mac ? mac : "");
  cJSON_AddNumberToObject(o.get(), "IsCP", 1);
  cJSON_AddNumberToObject(o.get(), "subCnt", subCnt);
  cJSON_AddNumberToObject(o.get(), "Gnet", 2);
  return print(o.get());
}

std::string bt_send_subBList_make(int index, const char* list) {
  kivo_cjson_ptr o(typed("subBList"));
  cJSON_AddNumberToObject(o.get(), "i", index);
  cJSON_AddStringToObject(o.get(), "list", list ? list : "");
  return print(o.get());
}

// The number goes out under "GNetID", with a capital N.
std::string bt_send_GnetOK_make(uint32_t GnetID, const char* mac, const char* mid, const char* ver) {
  kivo_cjson_ptr o(typed("GnetOK"));
  cJSON_AddNumberToObject(o.get(), "GNetID", GnetID);
  cJSON_AddStringToObject(o.get(), "mac", mac ? mac : "");
  cJSON_AddStringToObject(o.get(), "mid", mid ? mid : "");
  cJSON_AddStringToObject(o.get(), "ver", ver ? ver : "");
  return print(o.get());
}

// A null info becomes an empty string.
std::string bt_send_wlanchk_make(int code, const char* info, int rssi, int num) {
  kivo_cjson_ptr o(typed("wlanchk"));
  cJSON_AddNumberToObject(o.get(), "code", code);
  cJSON_AddStringToObject(o.get(), "info", info ? info : "");
  cJSON_AddNumberToObject(o.get(), "rssi", rssi);
  cJSON_AddNumberToObject(o.get(), "num", num);
  return print(o.get());
}

std::string bt_send_bleinfo_make(int wificon, const char* mac, const char* mid, const char* ver) {
  kivo_cjson_ptr o(typed("bleinfo"));
  cJSON_AddStringToObject(o.get(), "mac", mac ? mac : "");
  cJSON_AddStringToObject(o.get(), "mid", mid ? mid : "");
  cJSON_AddStringToObject(o.get(), "ver", ver ? ver : "");
  cJSON_AddNumberToObject(o.get(), "wificon", wificon);
  return print(o.get());
}

std::string bt_send_homeBindOk_make(const char* homeMac, const char* homeKey, const char* homeMid) {
  kivo_cjson_ptr o(typed("homeBindOk"));
  cJSON_AddStringToObject(o.get(), "homeMac", homeMac ? homeMac : "");
  cJSON_AddStringToObject(o.get(), "homeKey", homeKey ? homeKey : "");
  cJSON_AddStringToObject(o.get(), "homeMid", homeMid ? homeMid : "");
  return print(o.get());
}

// Key 0 or 1 encrypts `pack` with the default key; any other key leaves it as plain text, and "i"
// carries the key either way. -1 for null arguments, or the encryption's non-zero code, in both
// cases with *dst unchanged.
int data_pack(std::string* dst, int key, int pIn, const char* pack) {
  if (!dst || !pack) return -1;
  std::string text = pack;
  if (key == 0 || key == 1) {
    size_t size = text.size();
    // Zero-filled to the encrypted size plus one, so the encryption has room to grow the text and
    // the buffer stays terminated.
    std::vector<char> buf(kivo_aes_encrypted_size(size) + 1, '\0');
    memcpy(buf.data(), text.data(), size);
    const int rc = kivo_aes_encrypt(product_get_default_key().c_str(), buf.data(), &size);
    if (rc != 0) {
      KIVO_LOGW("pack enctypt failed! %d\n", rc);
      return rc;
    }
    // `size` now holds the length reported by kivo_aes_encrypt, which may differ from the plain
    // text's.
    text.assign(buf.data(), size);
  }
  kivo_cjson_ptr o(typed("pack"));
  cJSON_AddNumberToObject(o.get(), "i", key);
  cJSON_AddNumberToObject(o.get(), "pIn", pIn);
  cJSON_AddNumberToObject(o.get(), "uid", 0);
  cJSON_AddStringToObject(o.get(), "pack", text.c_str());
  *dst = print(o.get());
  KIVO_LOGI("pack string:%s\n", kivo_mask_payload(*dst).c_str());
  return 0;
}

int kivo_host_match_done(int isSuccess) {
  // Completes a pairing only on success while the match status is 2 or 3; any other case returns
  // -1 and changes nothing.
  const uint8_t match = product_get_match_status();
  if (!isSuccess || (match != 2 && match != 3)) return -1;
  (void)product_set_match_status(1);
  (void)event_host_publish("matching", "success", 0);
  (void)product_set_activation(1, 1);
  (void)product_set_activation(0, 1);
  // The BLE status is set to BT_TOIDLE last, after the match status and activation are stored.
  kivo_bt_status_set(BT_TOIDLE);
  return 0;
}
