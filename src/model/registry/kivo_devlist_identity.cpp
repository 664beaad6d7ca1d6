// Identity values read by the registry, taken from the identity store.
#include "model/registry/kivo_devlist_identity.h"

#include "model/identity/kivo_info.h"

std::string devlist_identity_home_mac() { return product_get_mac_str(); }
std::string devlist_identity_home_key() { return product_get_home_key(); }
std::string devlist_identity_hid() { return product_get_hid(); }
uint32_t devlist_identity_gnet_id() { return product_get_GnetID(); }
