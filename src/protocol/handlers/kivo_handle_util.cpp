// Member checks shared by the command handlers. See kivo_handle_util.h.
#include "protocol/handlers/kivo_handle_util.h"

#include <cstring>
#include <string>

#include "model/identity/kivo_info.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_raii.h"

namespace {

// For strings, strnlen stops at max_len + 1, so an overlong value is never scanned to its end:
// with max_len 12, a 20-character value yields 13, and 13 > 12 rejects it. A max_len of 0 accepts
// any length.
bool type_ok(const cJSON* item, const kivo_field_t& f) {
  switch (f.type) {
    case KIVO_FIELD_STRING:
      return cJSON_IsString(item) && item->valuestring &&
             (f.max_len == 0 || strnlen(item->valuestring, f.max_len + 1) <= f.max_len);
    case KIVO_FIELD_NUMBER:
      return cJSON_IsNumber(item);
    case KIVO_FIELD_ARRAY:
      return cJSON_IsArray(item);
    case KIVO_FIELD_OBJECT:
      return cJSON_IsObject(item);
    case KIVO_FIELD_ANY:
      return item != nullptr;
  }
  // Reached only for a type value outside the enum, which is then treated as a mismatch.
  return false;
}

}  // namespace

// `out` must have `n` slots. Every slot is filled, even after a failure, so optional members can
// still be read. The result keeps the first required failure: a missing required "a" followed by a
// mistyped required "b" returns MISSING.
kivo_field_result_t kivo_fields_get(const cJSON* obj, const kivo_field_t* fields, size_t n, const cJSON** out) {
  kivo_field_result_t result = KIVO_FIELDS_OK;
  for (size_t i = 0; i < n; ++i) {
    const cJSON* item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, fields[i].name) : nullptr;
    const bool ok = item && type_ok(item, fields[i]);
    out[i] = ok ? item : nullptr;
    // Skips when the member passed, is optional, or an earlier required member already set the
    // result.
    if (ok || !fields[i].required || result != KIVO_FIELDS_OK) continue;
    result = item ? KIVO_FIELDS_BAD_TYPE : KIVO_FIELDS_MISSING;
  }
  return result;
}

const char* kivo_field_str(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
  return cJSON_IsString(item) ? item->valuestring : nullptr;
}

bool kivo_field_int(const cJSON* obj, const char* name, int* out) {
  const cJSON* item = cJSON_IsObject(obj) ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
  if (!cJSON_IsNumber(item)) return false;
  // A null `out` turns the call into a presence and type test only.
  if (out) *out = item->valueint;
  return true;
}

int kivo_handle_reply(request_data_t* data, const cJSON* reply, aes_key_t key) {
  if (!data || !reply) return -1;
  // The printed text is owned by `text` and freed when it goes out of scope, after the copy below.
  kivo_cjson_text text(cJSON_PrintUnformatted(reply));
  if (!text) return -1;
  return kivo_handle_reply_text(data, text.get(), strlen(text.get()), key);
}

int kivo_handle_reply_text(request_data_t* data, const char* text, size_t len, aes_key_t key) {
  if (!data || !text) return -1;
  // rsp_size counts the bytes without the terminator written after them.
  if (request_buffer_expand(data, len) != 0 || !data->rsp_data) return -1;
  memcpy(data->rsp_data, text, len);
  data->rsp_data[len] = '\0';
  data->rsp_size = len;
  data->rsp_key = key;
  return 0;
}

bool kivo_is_host_mac(const char* text) {
  // A null or empty text never matches, whatever the identity MACs are.
  if (!text || !*text) return false;
  return product_get_mac_str() == text || product_get_host_mac_str() == text;
}
