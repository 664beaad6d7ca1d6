// Secrets in the log: masked forms of keys, passwords and passphrases.
//
// Anyone who can read the daemon's log must not be able to take over the home,
// so no log line prints a secret value. A line that names a secret prints
// `kivo_mask_secret(value)`; a line that dumps a payload (a request, a reply, a
// bus or broker message, a parameter file) prints `kivo_mask_payload(text)`,
// which masks the values of the members that carry secrets. Both return a new
// text to print with "%s"; the line and its wording stay as they were.
#pragma once

#include <string>
#include <string_view>

// The masked form of one secret: its first two characters and "***"; a value
// of fewer than 8 characters prints as "***" alone, an empty one as "".
std::string kivo_mask_secret(std::string_view value);
// The same for a C text; a null one prints as "(null)", as printf prints it.
std::string kivo_mask_secret(const char* value);

// Copy of `text` with the value of every member named "psw", "password",
// "key", "devkey", "homeKey", "Gnetkey"/"GnetKey", "mqttPsw", "redisPsw",
// "randomkey", "wifiPsw" or "psk" (names compared without regard to case)
// masked as `kivo_mask_secret` does, at any depth, and the key in a device's
// positional record (element 8 of an "infolist" array). The scan is textual, so it
// also masks JSON texts quoted inside strings ("{\"psw\":\"...\"}"), truncated
// texts (a value cut at the end is masked up to the end) and texts that are
// not JSON at all; everything but the masked values is kept byte for byte.
std::string kivo_mask_payload(std::string_view text);
std::string kivo_mask_payload(const char* text);
