// Sub-device records of the tests. See test_devices.h.
#include "support/test_devices.h"

kivo_subdev_list_t test_subdev_record(const std::string& mac, dev_type_t type) {
  kivo_subdev_list_t r{};
  test_set_text(r.mac, mac);
  test_set_text(r.mid, "70001");
  test_set_text(r.name, "dev");
  r.dev_type = type;
  r.dev_socket.fd = -1;
  return r;
}

kivo_subdev_list_t* test_subdev_add(kivo_subdev_list_t rec) {
  rec.devExt = nullptr;
  // The add runs under the registry guard, as in the daemon (taken here
  // unless the test already holds it); the entry returned is the test's to
  // use while no other thread changes the registry.
  if (product_registry_held()) return product_add_subdev_to_host(&rec);
  auto g = product_registry_lock();
  return product_add_subdev_to_host(&rec);
}

kivo_subdev_list_t* test_subdev_add(const std::string& mac, dev_type_t type) {
  return test_subdev_add(test_subdev_record(mac, type));
}
