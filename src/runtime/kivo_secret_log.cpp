// Masked forms of secrets for the log (see kivo_secret_log.h).
//
// The payload masker does not parse: the texts it sees are often cut to a log
// bound, quoted inside another JSON string, or not JSON at all, and a parse
// failure must never end in the raw text being printed. It walks the quotes of
// the text instead. Every quoted word whose name is a secret member and that a
// colon follows is taken for a member, and the value after the colon (a
// string at whatever level of quoting the name had, or a bare word) is masked.
#include "runtime/kivo_secret_log.h"

#include <array>
#include <cctype>

namespace {

// Member names whose values are secrets, lower case (compared without case).
constexpr std::array<std::string_view, 11> kSecretMembers = {
    "psw", "password", "key", "devkey", "homekey", "gnetkey", "mqttpsw", "redispsw", "randomkey", "wifipsw", "psk"};
constexpr size_t kLongestMember = 9;
// A device's positional record ("infolist") holds its key at this index.
constexpr std::string_view kInfolist = "infolist";
constexpr int kInfolistKeyIndex = 8;

// Values shorter than this print as "***" alone: two characters would be
// too large a part of them.
constexpr size_t kShortestShown = 8;

bool same_word(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != lower[i]) return false;
  return true;
}

bool secret_member(std::string_view name) {
  if (name.empty() || name.size() > kLongestMember) return false;
  for (std::string_view s : kSecretMembers)
    if (same_word(name, s)) return true;
  return false;
}

// A character that may be shown as a value's first two: printable ASCII that
// is neither a quote nor the start of an escape.
bool plain(char c) { return c > 0x20 && c < 0x7f && c != '\\' && c != '"'; }

bool space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t backslashes_before(std::string_view t, size_t pos, size_t from) {
  size_t b = 0;
  while (pos > from && t[pos - 1] == '\\') --pos, ++b;
  return b;
}

// End of a string value whose content starts at `from` and whose opening quote
// had `level` backslashes before it: the position where its closing quote's
// backslashes begin, or the text's end when it was cut before it.
size_t string_end(std::string_view t, size_t from, size_t level) {
  for (size_t j = t.find('"', from); j != std::string_view::npos; j = t.find('"', j + 1)) {
    const size_t b = backslashes_before(t, j, from);
    if (b <= level || (level == 0 && b % 2 == 0)) return j - (level == 0 ? 0 : b);
  }
  return t.size();
}

// End of a bare value (number, literal) starting at `from`.
size_t word_end(std::string_view t, size_t from) {
  size_t j = from;
  while (j < t.size() && !space(t[j]) && t[j] != ',' && t[j] != '}' && t[j] != ']' && t[j] != '\\' && t[j] != '"') ++j;
  return j;
}

// The content [*from, *end) of the string at kInfolistKeyIndex of the array
// whose elements start at `pos`, its strings quoted at `level`; false when the
// array ends (or the text does) before it.
bool infolist_key(std::string_view t, size_t pos, size_t level, size_t* from, size_t* end) {
  int index = 0, depth = 0;
  for (size_t i = pos; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"' && backslashes_before(t, i, pos) <= level) {
      const size_t e = string_end(t, i + 1, level);
      if (index == kInfolistKeyIndex && depth == 0) {
        *from = i + 1;
        *end = e;
        return true;
      }
      i = t.find('"', e);
      if (i == std::string_view::npos) return false;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth-- == 0) return false;
    } else if (c == ',' && depth == 0) {
      ++index;
    }
  }
  return false;
}

// The span [*from, *end) of the secret in the value of the member whose
// name's text ends at `name_end` and its closing quote at `close`: the value
// itself, or for an "infolist" its key; false when there is none (no colon,
// an object, a list without a key).
bool value_span(std::string_view t, size_t name_end, size_t close, bool list, size_t* from, size_t* end) {
  size_t v = close + 1;
  while (v < t.size() && space(t[v])) ++v;
  if (v >= t.size() || t[v] != ':') return false;
  ++v;
  while (v < t.size() && space(t[v])) ++v;
  // A list's strings are quoted as its name is.
  if (list) return v < t.size() && t[v] == '[' && infolist_key(t, v + 1, close - name_end, from, end);
  size_t level = 0;
  while (v + level < t.size() && t[v + level] == '\\') ++level;
  if (v + level < t.size() && t[v + level] == '"') {
    *from = v + level + 1;
    *end = string_end(t, *from, level);
    return true;
  }
  if (v < t.size() && (t[v] == '{' || t[v] == '[')) return false;  // its own members are scanned
  *from = v;
  *end = word_end(t, v);
  return true;
}

}  // namespace

std::string kivo_mask_secret(std::string_view value) {
  if (value.empty()) return {};
  if (value.size() >= kShortestShown && plain(value[0]) && plain(value[1]))
    return std::string{value[0], value[1], '*', '*', '*'};
  return "***";
}

std::string kivo_mask_secret(const char* value) {
  return value ? kivo_mask_secret(std::string_view(value)) : std::string("(null)");
}

std::string kivo_mask_payload(const char* text) {
  return text ? kivo_mask_payload(std::string_view(text)) : std::string("(null)");
}

std::string kivo_mask_payload(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t copied = 0;  // t[0, copied) is in `out` already
  size_t i = t.find('"');
  while (i != std::string_view::npos) {
    const size_t start = i + 1;
    const size_t close = t.find('"', start);
    if (close == std::string_view::npos) break;
    // A name quoted inside a string ends in the backslash of its escaped quote.
    const size_t name_end = close - backslashes_before(t, close, start);
    const std::string_view name = t.substr(start, name_end - start);
    const bool list = same_word(name, kInfolist);
    size_t from = 0, end = 0;
    if ((!list && !secret_member(name)) || !value_span(t, name_end, close, list, &from, &end)) {
      i = close;  // the closing quote may open the next word
      continue;
    }
    out.append(t.substr(copied, from - copied));
    out += kivo_mask_secret(t.substr(from, end - from));
    copied = end;
    i = end < t.size() ? t.find('"', end + (t[end] == '"' ? 1 : 0)) : std::string_view::npos;
  }
  out.append(t.substr(copied));
  return out;
}
