// "CP" chunks: how texts too long for one notification or write travel
// between the phone and the host. A chunk is the JSON object
// {"t":"CP","pins":N,"pin":i,"tag":T,"CP":piece}: N pieces of at most 50
// characters, numbered from 1, under a tag that marks one message.
//
// The assembler keeps one open set. A chunk of another tag (first 6
// characters) or another count replaces the open set. A chunk is refused,
// leaving the set as it was, when a member is missing or mistyped, "pins"
// is not in 1..BLE_CP_PINS_MAX, "pin" is not in 1..pins, its slot already
// holds a piece, or the piece is longer than 50 characters. The set is
// joined, in pin order, only when every slot holds a piece.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

inline constexpr size_t BLE_CP_PIECE_MAX = 50;
inline constexpr int BLE_CP_PINS_MAX = 40;  // 2000 characters: far above any provisioning message
inline constexpr size_t BLE_CP_TAG_LEN = 6;

enum ble_cp_result_t : int {
  BLE_CP_REFUSED = -1,
  BLE_CP_STORED = 0,  // kept; the set is not complete yet
  BLE_CP_JOINED = 1,  // the set is complete: *joined holds the message
};

class ble_cp_assembler_t {
 public:
  // One parsed chunk (an object with "t":"CP"). On BLE_CP_JOINED the set is
  // closed and `joined` receives the pieces in pin order.
  ble_cp_result_t add(const cJSON* chunk, std::string* joined);
  bool open() const { return !slots_.empty(); }

 private:
  std::string tag_;
  std::vector<std::string> slots_;
  std::vector<bool> filled_;
  int filled_count_ = 0;
};

// Cuts `text` into chunk texts of at most BLE_CP_PIECE_MAX characters under
// `tag`, in pin order. With `max_chunk` set, pieces are cut shorter where
// needed so that every chunk text, as printed, is at most `max_chunk` bytes
// (a notification must fit the usable ATT payload). 0 done; -2 empty text,
// a tag that is not 6 characters, more than `max_pins` pieces, or a
// `max_chunk` that leaves no room for a piece; -1 the JSON could not be built.
[[nodiscard]] int ble_cp_split(const std::string& text, const std::string& tag, std::vector<std::string>* chunks,
                               int max_pins = BLE_CP_PINS_MAX, size_t max_chunk = 0);
