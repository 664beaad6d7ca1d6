// devsim wire forms: seal and open packet envelopes with the daemon's own
// cipher and Base64 codecs, so devsim and the host agree byte for byte.
#include "devsim_wire.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/codec/kivo_aes.h"
#include "runtime/kivo_raii.h"

// Needs a 16-character key and refuses text containing NUL, because the text is copied in as a C
// string. The buffer is sized by kivo_aes_encrypted_size and encrypted in place, and size returns
// the output length.
bool devsim_encrypt(const std::string& key, const std::string& text, std::string* wire) {
  if (key.size() != 16 || text.find('\0') != std::string::npos) return false;
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()), '\0');
  std::memcpy(buf.data(), text.c_str(), text.size() + 1);
  size_t size = 0;
  if (kivo_aes_encrypt(key.c_str(), buf.data(), &size) != 0) return false;
  wire->assign(buf.data(), size);
  return true;
}

// Copies the wire text with a terminator and decrypts it in place, with size giving the plaintext
// length. One trailing newline is dropped. Callers still check that the result parses as JSON.
bool devsim_decrypt(const std::string& key, const std::string& wire, std::string* text) {
  if (key.size() != 16 || wire.empty() || wire.find('\0') != std::string::npos) return false;
  std::vector<char> buf(wire.begin(), wire.end());
  buf.push_back('\0');
  size_t size = 0;
  if (kivo_aes_decrypt(key.c_str(), buf.data(), &size) != 0) return false;
  text->assign(buf.data(), size);
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return true;
}

// Checks that inner is a JSON object and reprints it compactly. plain sends that text with no
// envelope; i=0 encrypts it with the private key, i=1 with the default key, and i=2 carries it
// unencrypted as the pack string.
bool devsim_seal(const std::string& inner, const devsim_seal_t& opt, const std::string& private_key,
                 const std::string& default_key, std::string* wire, std::string* err) {
  kivo_cjson_ptr check(cJSON_Parse(inner.c_str()));
  if (!cJSON_IsObject(check.get())) {
    *err = "the packet is not a JSON object: " + inner;
    return false;
  }
  // Sent as typed, minus white space, so the host sees what it would from a device.
  kivo_cjson_text compact(cJSON_PrintUnformatted(check.get()));
  if (!compact) {
    *err = "out of memory";
    return false;
  }
  std::string text = compact.get();
  if (opt.i == kDevsimPlain) {
    *wire = text;
    return true;
  }
  std::string pack = text;
  if (opt.i == 0 || opt.i == 1) {
    const std::string& key = opt.i == 0 ? private_key : default_key;
    if (!devsim_encrypt(key, text, &pack)) {
      *err = "encryption failed (the key must be 16 characters)";
      return false;
    }
  } else if (opt.i != 2) {
    *err = "\"i\" must be 0, 1, 2 or plain";
    return false;
  }
  kivo_cjson_ptr env(cJSON_CreateObject());
  // Envelope fields go out in this order: t, i, cid, tcid, msgId (left out when msg_id is
  // negative), pack. For example, i=2 with inner {"t":"hb"} and msg_id 1 gives
  // {"t":"pack","i":2,"cid":…,"tcid":…,"msgId":1,"pack":"{\"t\":\"hb\"}"}.
  bool ok = env && cJSON_AddStringToObject(env.get(), "t", "pack") && cJSON_AddNumberToObject(env.get(), "i", opt.i) &&
            cJSON_AddStringToObject(env.get(), "cid", opt.cid.c_str()) &&
            cJSON_AddStringToObject(env.get(), "tcid", opt.tcid.c_str()) &&
            (opt.msg_id < 0 || cJSON_AddNumberToObject(env.get(), "msgId", static_cast<double>(opt.msg_id))) &&
            cJSON_AddStringToObject(env.get(), "pack", pack.c_str());
  kivo_cjson_text out(ok ? cJSON_PrintUnformatted(env.get()) : nullptr);
  if (!out) {
    *err = "out of memory";
    return false;
  }
  *wire = out.get();
  return true;
}

namespace {

// A missing or non-string member gives an empty string.
std::string string_member(const cJSON* obj, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(m) ? std::string(m->valuestring) : std::string();
}

// Fills inner and inner_t from a JSON text; false when it is not an object.
bool take_inner(const std::string& text, devsim_opened_t* out) {
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  if (!cJSON_IsObject(root.get())) return false;
  // Keeps the text as received rather than reprinted, so logs and matching see the sender's exact
  // form.
  out->inner = text;
  out->inner_t = string_member(root.get(), "t");
  return true;
}

}  // namespace

// Resets out first. An object whose t is not "pack" is itself the inner packet, with key_used
// "plain". An envelope needs a string pack and an i that is a whole number from 0 to 2; its cid
// and tcid are copied out.
bool devsim_open(const std::string& text, const std::vector<std::string>& private_keys,
                 const std::string& default_key, devsim_opened_t* out, std::string* err) {
  *out = devsim_opened_t{};
  kivo_cjson_ptr root(cJSON_Parse(text.c_str()));
  if (!cJSON_IsObject(root.get())) {
    *err = "not a JSON object";
    return false;
  }
  if (string_member(root.get(), "t") != "pack") {
    out->key_used = "plain";
    return take_inner(text, out);
  }
  const cJSON* i = cJSON_GetObjectItemCaseSensitive(root.get(), "i");
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(root.get(), "pack");
  if (!cJSON_IsNumber(i) || !cJSON_IsString(pack) || i->valuedouble != std::floor(i->valuedouble) ||
      i->valueint < 0 || i->valueint > 2) {
    *err = "envelope without a string \"pack\" or an \"i\" of 0, 1 or 2";
    return false;
  }
  out->i = i->valueint;
  out->cid = string_member(root.get(), "cid");
  out->tcid = string_member(root.get(), "tcid");
  // For i=2, pack holds the inner JSON text itself, with no decryption.
  if (out->i == 2) {
    out->key_used = "plain";
    if (take_inner(pack->valuestring, out)) return true;
    *err = "\"pack\" of an \"i\" 2 envelope is not a JSON object";
    return false;
  }
  // i=1 tries only the default key. i=0 tries each private key in the given order, and the first
  // whose output decrypts and parses as a JSON object wins; key_used then records "default" or
  // "private".
  std::vector<std::pair<std::string, std::string>> keys;
  if (out->i == 1) {
    keys.emplace_back("default", default_key);
  } else {
    for (const auto& k : private_keys) keys.emplace_back("private", k);
  }
  for (const auto& [name, key] : keys) {
    std::string plain;
    if (devsim_decrypt(key, pack->valuestring, &plain) && take_inner(plain, out)) {
      out->key_used = name;
      return true;
    }
  }
  *err = out->i == 1 ? "the default key does not open \"pack\"" : "no private key given opens \"pack\"";
  return false;
}

// Follows a dotted path through nested objects and compares the member it reaches. For inner
// {"r":200,"d":{"ok":true}}, the name "d.ok" with value "true" matches. A missing member, a
// non-object partway along the path, or unparsable inner JSON gives false.
bool devsim_json_member_is(const std::string& inner, const std::string& name, const std::string& value) {
  kivo_cjson_ptr root(cJSON_Parse(inner.c_str()));
  const cJSON* m = root.get();
  size_t start = 0;
  while (m && start <= name.size()) {
    size_t dot = name.find('.', start);
    std::string part = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    m = cJSON_IsObject(m) ? cJSON_GetObjectItemCaseSensitive(m, part.c_str()) : nullptr;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (!m) return false;
  if (cJSON_IsString(m)) return value == m->valuestring;
  if (cJSON_IsBool(m)) return value == (cJSON_IsTrue(m) ? "true" : "false");
  if (cJSON_IsNull(m)) return value == "null";
  if (cJSON_IsNumber(m)) {
    char* end = nullptr;
    double v = std::strtod(value.c_str(), &end);
    // Numbers compare by value, so "200", "200.0" and "2e2" all match 200; an empty value or
    // trailing text does not.
    return !value.empty() && end && *end == '\0' && v == m->valuedouble;
  }
  // Objects and arrays compare as cJSON's compact print, so the value must be written without
  // spaces and in the same member order.
  kivo_cjson_text printed(cJSON_PrintUnformatted(m));
  return printed && value == printed.get();
}
