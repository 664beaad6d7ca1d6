// Text helpers and scan results of the Wi-Fi manager. See kivo_wifi_internal.h
// and kivo_wifi_manager.h.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/kivo_log.h"
#include "wifi/kivo_wifi_internal.h"
#include "wifi/kivo_wifi_manager.h"

namespace {

// The blank set shared by trimming and word splitting; it includes '\r' and '\n', so a client
// answer ending in a CRLF line end trims the same as one ending in '\n'.
constexpr const char* kBlanks = " \t\r\n";

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps empty fields: "a\t\tb" gives {"a", "", "b"}, a trailing separator gives an empty last
// part, and "" gives one empty part, so field positions in a scan line stay fixed.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(sep, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// Matches bracketed prefixes of the flags field, so "[WPA2-PSK-CCMP][ESS]" gives WIFI_FLAG_WPA2
// alone; "[WPA-" needs the dash right after WPA, and "[RSN-" also counts as WPA2.
int flags_of(const std::string& text) {
  int flags = 0;
  if (text.find("[WPA-") != std::string::npos) flags |= WIFI_FLAG_WPA;
  if (text.find("[WPA2-") != std::string::npos || text.find("[RSN-") != std::string::npos) flags |= WIFI_FLAG_WPA2;
  if (text.find("[WEP") != std::string::npos) flags |= WIFI_FLAG_WEP;
  return flags;
}

// One line "bssid<TAB>frequency<TAB>signal<TAB>flags<TAB>ssid" of the scan
// results; false for the heading and anything malformed.
bool parse_scan_line(const std::string& line, const std::string& current, WifiNetworkInfo* info) {
  const std::vector<std::string> f = split(line, '\t');
  // A line without tabs is one field and is refused here; the BSSID must leave room for the
  // terminator, so at most 19 characters.
  if (f.size() < 4 || f[0].empty() || f[0].size() >= sizeof info->bssid) return false;
  char* end = nullptr;
  // The end pointer must reach the terminator, so the whole field is a number. Empty is checked
  // separately because strtol on "" also leaves the end at '\0'.
  const long freq = std::strtol(f[1].c_str(), &end, 10);
  if (f[1].empty() || *end != '\0') return false;
  const long level = std::strtol(f[2].c_str(), &end, 10);
  if (f[2].empty() || *end != '\0') return false;
  // Zeroed first, so a line with no fifth field leaves an empty SSID.
  std::memset(info, 0, sizeof *info);
  std::snprintf(info->bssid, sizeof info->bssid, "%s", f[0].c_str());
  // The SSID is cut to 32 bytes, so it always fits with its terminator.
  if (f.size() >= 5) std::snprintf(info->ssid, sizeof info->ssid, "%.*s", 32, f[4].c_str());
  info->frequency = static_cast<int>(freq);
  info->signal_level = static_cast<int>(level);
  info->flags = flags_of(f[3]);
  // The comparison ignores case. An empty `current` (no status) marks no entry.
  info->is_current = !current.empty() && strcasecmp(current.c_str(), info->bssid) == 0;
  return true;
}

}  // namespace

// For example, " 12\n" gives "12"; a text of blanks only gives "".
std::string wifi_trim(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Runs of blanks count as one separator and no empty words result, so "" or all blanks gives an
// empty vector.
std::vector<std::string> wifi_split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t pos = text.find_first_not_of(kBlanks);
  while (pos != std::string::npos) {
    const size_t end = text.find_first_of(kBlanks, pos);
    words.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    pos = end == std::string::npos ? end : text.find_first_not_of(kBlanks, end);
  }
  return words;
}

// Two digits per byte, high nibble first: "Ab" gives "4162". Iterating as unsigned char keeps
// bytes of 0x80 and above from indexing below the table.
std::string wifi_hex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : text) {
    hex += digits[c >> 4];
    hex += digits[c & 0x0f];
  }
  return hex;
}

int wifi_parse_id(const std::string& answer) {
  const std::string id = wifi_trim(answer);
  // At most six digits keeps atoi within int range. A "FAIL" or empty answer gives -1; "0" is a
  // valid id.
  if (id.empty() || id.size() > 6 || id.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::atoi(id.c_str());
}

bool wifi_passphrase_valid(const std::string& password) {
  if (password.empty()) return true;
  // 64 characters lie outside the 8-63 range, so this case is settled first, and it accepts only
  // hex digits, in either case.
  if (password.size() == 64) {
    for (char c : password)
      if (!is_hex_digit(c)) return false;
    return true;
  }
  if (password.size() < 8 || password.size() > 63) return false;
  // '"' is refused because configure wraps the passphrase in double quotes.
  for (char c : password)
    if (c < 0x20 || c > 0x7e || c == '"') return false;
  return true;
}

// Each line is trimmed before matching, and the first match wins. For example, name "wpa_state"
// and the line "wpa_state=COMPLETED" give "COMPLETED".
std::string wifi_status_field(const std::string& answer, const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& raw : split(answer, '\n')) {
    const std::string line = wifi_trim(raw);
    if (line.compare(0, prefix.size(), prefix) == 0) return line.substr(prefix.size());
  }
  return "";
}

int wifi_scan() {
  std::string out;
  // Succeeds only when the trimmed answer is exactly "OK".
  if (execute_wpa_cli_command({"scan"}, &out) != 0 || wifi_trim(out) != "OK") {
    KIVO_LOGW("wifi scan  execution failed!\n");
    return -1;
  }
  return 0;
}

int wifi_scan_results(std::vector<WifiNetworkInfo>* out) {
  // A null `out` returns -2 before any command runs.
  if (!out) {
    KIVO_LOG_INVALID_ARG("out");
    return -2;
  }
  std::string status, results;
  if (execute_wpa_cli_command({"scan_results"}, &results) != 0) {
    KIVO_LOGW("wifi scan_results  execution failed!\n");
    return -1;
  }
  // A failed status query only leaves `current` empty: the results are still returned, with no
  // entry marked current.
  const std::string current =
      execute_wpa_cli_command({"status"}, &status) == 0 ? wifi_status_field(status, "bssid") : "";
  // Cleared only after scan_results succeeded, so a failure leaves the caller's previous list as
  // it was.
  out->clear();
  for (const std::string& raw : split(results, '\n')) {
    std::string line = raw;
    // Drops a CR line end so that it cannot spoil the last field or make the number checks fail.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    WifiNetworkInfo info;
    if (parse_scan_line(line, current, &info)) out->push_back(info);
  }
  // The count of lines that parsed; malformed lines and the heading are skipped without notice.
  return static_cast<int>(out->size());
}
