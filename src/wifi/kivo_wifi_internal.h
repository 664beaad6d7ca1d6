// Text helpers of the Wi-Fi manager: the supplicant client's answers parsed
// and the phone's credentials checked. Shared by the manager's files and its
// tests; nothing else includes this.
#pragma once

#include <string>
#include <vector>

// Time-out of one command of the supplicant's client.
inline constexpr int kWpaCliTimeoutMs = 5000;

// `text` without leading and trailing blanks and line ends.
std::string wifi_trim(const std::string& text);
// The blank-separated words of `text`.
std::vector<std::string> wifi_split_words(const std::string& text);
// Lower-case hex digits of every byte of `text`.
std::string wifi_hex(const std::string& text);
// The network id an "add_network" answered (digits only), or -1.
int wifi_parse_id(const std::string& answer);
// True for a passphrase the supplicant takes as one argument: empty (open
// network), 8-63 printable ASCII characters without '"', or 64 hex digits.
bool wifi_passphrase_valid(const std::string& password);
// The value of the line "NAME=value" of a "status" answer ("" when absent).
// Only whole lines count, so an SSID holding "wpa_state=" fools nothing.
std::string wifi_status_field(const std::string& answer, const std::string& name);
