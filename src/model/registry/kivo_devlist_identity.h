// The few identity values the registry reads, in one place: the home MAC
// (a device with this MAC is the host itself), the home key given to wired
// devices on the linking lists, the host's firmware identity and the network id.
#pragma once

#include <cstdint>
#include <string>

std::string devlist_identity_home_mac();
std::string devlist_identity_home_key();
std::string devlist_identity_hid();
uint32_t devlist_identity_gnet_id();
