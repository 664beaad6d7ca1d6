// A host bound into a home, shared by the tests that need an identity: the
// pipeline, handler and MQTT tests.
#pragma once

inline constexpr const char* kHome = "a1b2c3d4e5f60001";
inline constexpr const char* kHostMac = "aabbccddeeff0042";
inline constexpr const char* kHomeKey = "HomeKey123456789";
inline constexpr const char* kDefaultKey = "Wq5NdT%7k3Lz#vRj";

// Installs the identity once per process: the Wi-Fi MAC and `eth_ip` answered
// by the recording runner, the identity MAC file, the default key and model,
// the home MAC and key, and the linking lists.
void test_home_identity_setup(const char* eth_ip);
