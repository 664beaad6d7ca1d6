// The texts of the provisioning service, both ways, as pure steps.
//
// Receive: the phone writes JSON texts to FD03, a text possibly spread over
// several writes. The writes are appended, in arrival order, to one
// assembly buffer until it holds a whole object. An object with "pack" is
// a request envelope; an object with "CP" is a chunk, and a complete chunk
// set gives the envelope joined from its pieces. Anything else is dropped.
// A buffer that does not start with "{", that cannot become JSON, or that
// grows past its bound is dropped with a warning; so is an unfinished one
// when a write brings a whole object by itself.
//
// Send: a reply is notified whole when short, otherwise cut into "CP"
// chunks under a fresh random tag, each fitting one notification.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ble/ble_cp_chunks.h"

// A provisioning message is a few hundred bytes; the bound leaves room for
// any the app sends.
inline constexpr size_t BLE_RX_ASSEMBLY_MAX = 4096;
// Longest envelope taken out of a joined chunk set.
inline constexpr int BLE_RX_PACKAGE_MAX = 512;

class ble_rx_t {
 public:
  // One write. Complete requests are appended to `requests`.
  void feed(const uint8_t* data, size_t len, std::vector<std::string>* requests);
  // Bytes waiting for the rest of a message.
  size_t pending() const { return buf_.size(); }
  // Drops the unfinished message and chunk set (a new connection).
  void reset();

 private:
  void sort(const cJSON* root, const std::string& text, std::vector<std::string>* requests);
  std::string buf_;
  ble_cp_assembler_t cp_;
};

// The texts to queue for one reply of `len` bytes at the usable payload
// `usable_mtu`: the text itself when it is at most `whole_max` bytes and
// fits a notification (or chunks could not fit either), else its chunks in
// pin order. 0, or -1 when the reply cannot be sent (chunking needs a usable
// payload above 50, and at most `max_len` bytes).
[[nodiscard]] int ble_send_prepare(const char* data, size_t len, int usable_mtu, size_t whole_max, size_t max_len,
                                   std::vector<std::string>* out);
