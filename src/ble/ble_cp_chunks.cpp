// "CP" chunk assembly and splitting.
#include "ble/ble_cp_chunks.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

// The "t" member is not checked here; a missing or mistyped member, or a null joined, refuses
// before the open set is touched.
ble_cp_result_t ble_cp_assembler_t::add(const cJSON* chunk, std::string* joined) {
  const cJSON* pins = cJSON_GetObjectItemCaseSensitive(chunk, "pins");
  const cJSON* pin = cJSON_GetObjectItemCaseSensitive(chunk, "pin");
  const cJSON* tag = cJSON_GetObjectItemCaseSensitive(chunk, "tag");
  const cJSON* piece = cJSON_GetObjectItemCaseSensitive(chunk, "CP");
  if (joined == nullptr || !cJSON_IsNumber(pins) || !cJSON_IsNumber(pin) || !cJSON_IsString(tag) || !cJSON_IsString(piece)) {
    KIVO_LOGW("Invalid JSON structure in CP pack\n");
    return BLE_CP_REFUSED;
  }
  // Range checks on the doubles before any conversion to int.
  const double n = pins->valuedouble;
  const double i = pin->valuedouble;
  // This counts bytes up to the terminating NUL, so a multibyte UTF-8 character counts more than
  // once against the 50 limit.
  const size_t piece_len = std::char_traits<char>::length(piece->valuestring);
  // The ranges are negated so that a NaN fails every comparison and is refused; the int casts
  // compare only after the range holds, so pins 2.5 is refused because 2.5 != 2.
  if (!(n >= 1 && n <= BLE_CP_PINS_MAX) || n != static_cast<int>(n) || !(i >= 1 && i <= n) || i != static_cast<int>(i)) {
    KIVO_LOGW("CP chunk refused: pins %g, pin %g\n", n, i);
    return BLE_CP_REFUSED;
  }
  if (piece_len > BLE_CP_PIECE_MAX) {
    KIVO_LOGW("CP chunk refused: piece of %zu characters\n", piece_len);
    return BLE_CP_REFUSED;
  }
  const int count = static_cast<int>(n);
  const size_t slot = static_cast<size_t>(i) - 1;
  // Only the first 6 characters mark the set, so tags "abcdef1" and "abcdef2" share one.
  const std::string t = std::string(tag->valuestring).substr(0, BLE_CP_TAG_LEN);
  // A different count or tag silently discards the open set and its pieces; a chunk of the same
  // set keeps it.
  if (slots_.empty() || static_cast<int>(slots_.size()) != count || tag_ != t) {
    KIVO_LOGI("receive initial\n");
    tag_ = t;
    slots_.assign(static_cast<size_t>(count), std::string());
    filled_.assign(static_cast<size_t>(count), false);
    filled_count_ = 0;
  }
  if (filled_[slot]) {
    KIVO_LOGW("CP chunk refused: pin %zu of tag %s already received\n", slot + 1, tag_.c_str());
    return BLE_CP_REFUSED;
  }
  slots_[slot] = piece->valuestring;
  filled_[slot] = true;
  // With pins 3, the third distinct pin brings filled_count_ to 3 and joins; until then each chunk
  // answers stored.
  if (++filled_count_ < count) return BLE_CP_STORED;
  joined->clear();
  for (const std::string& s : slots_) joined->append(s);
  // Once the set is closed, open() is false and the next chunk starts a new set whatever its tag.
  slots_.clear();
  filled_.clear();
  filled_count_ = 0;
  tag_.clear();
  return BLE_CP_JOINED;
}

namespace {

// Bytes a character takes inside a printed JSON string.
size_t printed_len(unsigned char c) {
  // Quote, backslash and five control characters print as two-byte escapes, other bytes below 0x20
  // as six-byte unicode escapes, and every other byte, 0x80 and above included, as is.
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// Piece lengths for `text` when each piece may print to at most `room` bytes
// (0: no limit) and hold at most BLE_CP_PIECE_MAX characters. False when a
// character does not fit at all.
bool cut(const std::string& text, size_t room, std::vector<size_t>* lens) {
  lens->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t n = 0, used = 0;
    while (at + n < text.size() && n < BLE_CP_PIECE_MAX) {
      const size_t w = printed_len(static_cast<unsigned char>(text[at + n]));
      if (room != 0 && used + w > room) break;
      used += w;
      ++n;
    }
    // This happens only when room is nonzero but smaller than the next character's printed width,
    // e.g. room 1 before a quote.
    if (n == 0) return false;
    lens->push_back(n);
    at += n;
  }
  return true;
}

}  // namespace

int ble_cp_split(const std::string& text, const std::string& tag, std::vector<std::string>* chunks, int max_pins,
                 size_t max_chunk) {
  if (chunks == nullptr || text.empty() || tag.size() != BLE_CP_TAG_LEN || max_pins < 1) return -2;
  // The chunk text around its piece; "pins" and "pin" take at most as many
  // digits as the count.
  static constexpr size_t k_frame = sizeof "{\"t\":\"CP\",\"pins\":,\"pin\":,\"tag\":\"\",\"CP\":\"\"}" - 1;
  std::vector<size_t> lens;
  // The first guess of the piece count is the ceiling of size over 50, so 120 characters give 3.
  size_t count = (text.size() + BLE_CP_PIECE_MAX - 1) / BLE_CP_PIECE_MAX;
  for (int attempt = 0;; ++attempt) {
    size_t room = 0;
    if (max_chunk != 0) {
      // k_frame is 42 bytes; with a 6-character tag and count 3 the frame is 42 + 6 + 2 = 50, so a
      // max_chunk of 100 leaves room 50.
      const size_t frame = k_frame + tag.size() + 2 * digits(count);
      if (max_chunk <= frame) return -2;
      room = max_chunk - frame;
    }
    if (!cut(text, room, &lens)) return -2;
    // If the cut needed more pieces than guessed, with more digits, the frame grew, so the text is
    // cut again with the new count; attempt 3 ends the loop whatever the result.
    if (digits(lens.size()) <= digits(count) || attempt == 3) break;
    count = lens.size();
  }
  const size_t pins = lens.size();
  if (pins > static_cast<size_t>(max_pins)) return -2;
  chunks->clear();
  size_t at = 0;
  for (size_t i = 0; i < pins; ++i) {
    kivo_cjson_ptr o(cJSON_CreateObject());
    if (!o || !cJSON_AddStringToObject(o.get(), "t", "CP") || !cJSON_AddNumberToObject(o.get(), "pins", static_cast<double>(pins)) ||
        !cJSON_AddNumberToObject(o.get(), "pin", static_cast<double>(i + 1)) || !cJSON_AddStringToObject(o.get(), "tag", tag.c_str()) ||
        !cJSON_AddStringToObject(o.get(), "CP", text.substr(at, lens[i]).c_str()))
      return -1;
    at += lens[i];
    kivo_cjson_text printed(cJSON_PrintUnformatted(o.get()));
    if (!printed) return -1;
    chunks->push_back(printed.get());
    // This checks the printed text against the bound; on any -1 in this loop, chunks keeps the
    // texts already pushed.
    if (max_chunk != 0 && chunks->back().size() > max_chunk) return -1;
  }
  return 0;
}
