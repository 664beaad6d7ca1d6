// Network identity of the host: the Wi-Fi MAC read from the interface, the
// 16-character identity MAC taken from the MAC file, and the IPv4 address.
// The interface commands are fixed texts; their output is parsed and checked
// before anything is stored.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_shell.h"

using namespace kivo_info_detail;

namespace {

// At most 50 reads with a one-second sleep between them, about 49 s of waiting before giving up.
constexpr int kMacReadAttempts = 50;

// The command's output, or empty.
std::string command_output(const char* cmd) {
  // A null result from the shell, such as a failed popen, becomes an empty string, so callers only
  // test for emptiness.
  kivo_malloc_ptr<char> out(kivo_executeCommand(cmd));
  return out ? std::string(out.get()) : std::string();
}

std::string first_line_trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_first_of("\r\n", begin);
  std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

// Parses "aa:bb:cc:dd:ee:ff" exactly. true on success.
bool parse_colon_mac(const std::string& text, uint8_t mac[6]) {
  unsigned v[6];
  int used = 0;
  // %02x also accepts a one-digit field. The length test and the %n count therefore reject input
  // such as "a:bb:cc:dd:ee:fff": it is 17 characters long, but only 16 are consumed.
  if (text.size() != 17) return false;
  if (std::sscanf(text.c_str(), "%02x:%02x:%02x:%02x:%02x:%02x%n", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                  &used) != 6 ||
      used != 17)
    return false;
  for (int i = 0; i < 6; ++i) mac[i] = static_cast<uint8_t>(v[i]);
  return true;
}

}  // namespace

// Stores the six bytes and their 12-character lowercase hex text together under the state lock.
// Returns -1 when every attempt gave empty output, since the empty text then fails to parse, or
// when the output is not a colon MAC.
int product_set_mac() {
  const char* cmd = "ifconfig wlan0 | grep 'HWaddr' | awk '{ print $5}'";
  std::string text;
  for (int attempt = 0; attempt < kMacReadAttempts; ++attempt) {
    text = first_line_trimmed(command_output(cmd));
    if (!text.empty()) break;
    KIVO_LOGW("get mac failed!\n");
    if (attempt + 1 == kMacReadAttempts) {
      KIVO_LOGW("cmd get mac failed!!!\n");
      break;
    }
    kivo_clock_sleep_ms(1000);
  }
  uint8_t mac[6];
  if (!parse_colon_mac(text, mac)) {
    KIVO_LOGW("wlan0 mac is invalid: %s\n", text.c_str());
    return -1;
  }
  std::lock_guard<std::mutex> g(state().lock);
  std::memcpy(state().rec.host_mac, mac, sizeof mac);
  std::snprintf(state().rec.host_mac_str, sizeof state().rec.host_mac_str, "%02x%02x%02x%02x%02x%02x", mac[0],
                mac[1], mac[2], mac[3], mac[4], mac[5]);
  return 0;
}

// Copies the MAC file into host_mac_str without saving it. When the file is unreadable or invalid,
// the field keeps its old value.
int product_set_host_mac() {
  std::string content;
  if (kivo_file_read_string(kivo_path(KIVO_PATH_MAC_FILE), &content) != 0 ||
      !kivo_identity_mac_valid(content.c_str())) {
    KIVO_LOGW("read host mac error: %s\n", content.c_str());
    return -1;
  }
  (void)set_text(REC, &kivo_dev_info_t::host_mac_str, content.c_str(), "host_mac_str");
  KIVO_LOGI("read host mac success: %s\n", content.c_str());
  return 0;
}

// A nonzero isEth reads eth0, otherwise wlan0.
int product_set_LwIP_ip(int isEth) {
  const char* cmd = isEth ? "ifconfig eth0 | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'"
                          : "ifconfig wlan0 | grep 'inet addr' | awk '{ print $2}' | awk -F: '{print $2}'";
  kivo_malloc_ptr<char> out(kivo_executeCommand(cmd));
  if (!out) {
    KIVO_LOGW("f_ifconfig file popen is fail!\n");
    (void)set_text(REC, &kivo_dev_info_t::LwIP_ip, "", "LwIP_ip");
    return -1;
  }
  // The address is kept without the command's line end.
  std::string ip = first_line_trimmed(out.get());
  struct in_addr addr {};
  // The size test leaves room for the terminator, so set_text cannot refuse the value. inet_pton
  // rejects anything that is not a dotted quad, including the empty line produced when no address
  // is assigned.
  if (ip.size() >= sizeof(kivo_dev_info_t::LwIP_ip) || inet_pton(AF_INET, ip.c_str(), &addr) != 1) {
    KIVO_LOGW("ip address is invalid: %s\n", ip.c_str());
    return -1;
  }
  return set_text(REC, &kivo_dev_info_t::LwIP_ip, ip.c_str(), "LwIP_ip");
}
