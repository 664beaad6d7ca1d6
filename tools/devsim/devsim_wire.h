// devsim wire forms: the packet cipher and the packet envelope as the host's
// peers see them on the LAN and on the cloud broker. An envelope is
// {"t":"pack","i":N,"cid":...,"tcid":...,"msgId":...,"pack":...} where "i" 0
// means the peer's private key (or the home key on the cloud), 1 the product
// default key and 2 an unencrypted inner JSON text.
#pragma once

#include "model/identity/kivo_info.h"

#include <string>
#include <vector>

// The product default key of the packet cipher.
inline constexpr const char* kDevsimDefaultKey = KIVO_DEFAULT_KEY;

// "i" value used by devsim for a packet sent as it stands, without envelope.
inline constexpr int kDevsimPlain = -1;

// Base64 wire text of AES-128-ECB(key, text + "\n"). False on failure (bad key).
bool devsim_encrypt(const std::string& key, const std::string& text, std::string* wire);
// The plain text of a wire text, without the sender's trailing "\n". False
// when it is not Base64 of whole blocks for this key.
bool devsim_decrypt(const std::string& key, const std::string& wire, std::string* text);

struct devsim_seal_t {
  int i = 0;               // 0, 1, 2, or kDevsimPlain
  std::string cid;         // sender
  std::string tcid;        // target; empty means whoever receives it
  long long msg_id = -1;   // "msgId"; left out when negative
};

// The text to put on the wire for the inner JSON `inner`: an envelope sealed
// with `private_key` ("i" 0) or `default_key` ("i" 1), the inner text itself
// in "pack" ("i" 2), or `inner` unchanged (kDevsimPlain). False when `inner`
// is not a JSON object or encryption fails; `err` says why.
bool devsim_seal(const std::string& inner, const devsim_seal_t& opt, const std::string& private_key,
                 const std::string& default_key, std::string* wire, std::string* err);

struct devsim_opened_t {
  int i = kDevsimPlain;    // envelope "i", kDevsimPlain for a packet without envelope
  std::string cid, tcid;   // envelope members when they are strings
  std::string inner;       // the inner JSON text (decrypted)
  std::string inner_t;     // its "t" when a string
  std::string key_used;    // which key opened it: "private", "default", "plain" or ""
};

// Opens a received packet. For "i" 0 the private keys are tried in order; for
// "i" 1 the default key. False (with `err`) when the text is not a JSON
// object, the envelope is malformed, or no key decrypts it into JSON.
bool devsim_open(const std::string& text, const std::vector<std::string>& private_keys,
                 const std::string& default_key, devsim_opened_t* out, std::string* err);

// True when the inner JSON `inner` has member `name` equal to `value`: a
// string member compares as text, a number as its decimal form (so "r=200"
// matches 200), true/false/null by name; a dotted name ("a.b") looks into
// nested objects.
bool devsim_json_member_is(const std::string& inner, const std::string& name, const std::string& value);
