// Member checks and the reply writer shared by the command handlers.
//
// A handler declares the members its message needs (name, type, whether it is
// required, a length limit for strings) and checks them with one call. Outside
// input is hostile: a member of another type, or a string longer than its
// limit, counts as missing, so each handler logs its one line for the case and
// answers nothing.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

#include "protocol/pipeline/kivo_request.h"

enum kivo_field_type_t {
  KIVO_FIELD_STRING,
  KIVO_FIELD_NUMBER,
  KIVO_FIELD_ARRAY,
  KIVO_FIELD_OBJECT,
  KIVO_FIELD_ANY,
};

struct kivo_field_t {
  const char* name;
  kivo_field_type_t type;
  bool required;
  size_t max_len;  // strings: longest accepted length; 0 = no limit
};

// Result of a check.
enum kivo_field_result_t {
  KIVO_FIELDS_OK = 0,
  KIVO_FIELDS_MISSING = -1,   // a required member is absent
  KIVO_FIELDS_BAD_TYPE = -2,  // a required member has another type or is too long
};

// Fills out[i] with the member fields[i] of `obj` (case-sensitive names), or
// null when it is absent, of another type or too long. Returns the first
// failure of a required member in declaration order, else KIVO_FIELDS_OK.
// A null `obj` counts as every member missing.
kivo_field_result_t kivo_fields_get(const cJSON* obj, const kivo_field_t* fields, size_t n, const cJSON** out);

template <size_t N>
kivo_field_result_t kivo_fields_get(const cJSON* obj, const kivo_field_t (&fields)[N], const cJSON* (&out)[N]) {
  return kivo_fields_get(obj, fields, N, out);
}

// The member `name` of `obj` when it is a string (null otherwise).
const char* kivo_field_str(const cJSON* obj, const char* name);
// The member `name` of `obj` when it is a number (its int value in *out). True when found.
bool kivo_field_int(const cJSON* obj, const char* name, int* out);

// Writes `reply`, printed unformatted, as the handler's response with `key`
// (growing the response buffer when needed). 0, or -1 when it cannot be printed.
int kivo_handle_reply(request_data_t* data, const cJSON* reply, aes_key_t key);
// Writes the first `len` bytes of `text` as the response with `key`. 0 or -1.
int kivo_handle_reply_text(request_data_t* data, const char* text, size_t len, aes_key_t key);
// True when `text` is the home MAC or the host's identity MAC.
bool kivo_is_host_mac(const char* text);
