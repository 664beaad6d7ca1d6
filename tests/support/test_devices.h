// Registering sub-devices in tests: one record shape for every test, so a
// field the registry comes to need is filled in one place.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "model/registry/kivo_devlist.h"

// A sub-device record as the tests register it: `mac`, `type`, name "dev",
// model "70001", no key, no socket (descriptor -1). Change fields before
// adding it.
kivo_subdev_list_t test_subdev_record(const std::string& mac, dev_type_t type = DEV_TYPE_UDP);

// Registers `rec`; the registry's entry, or null when refused. An extension
// text (devExt) is not registered and stays the caller's: tests of the
// extension hand their record to product_add_subdev_to_host themselves.
kivo_subdev_list_t* test_subdev_add(kivo_subdev_list_t rec);
// Registers test_subdev_record(mac, type).
kivo_subdev_list_t* test_subdev_add(const std::string& mac, dev_type_t type = DEV_TYPE_UDP);

// Copies `text` into a fixed text field of a record, cut to fit.
template <size_t N>
void test_set_text(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}
