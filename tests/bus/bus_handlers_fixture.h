// Fixture of the bus handler tests: a registry with the linking lists and a
// model configuration, the request queue without its thread (re-queued
// requests are read back), the bus publications read back, and the hooks of
// the bus handlers recording their calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "model/registry/kivo_devtypes.h"
#include "support/bus_capture.h"

// One request taken from the request queue.
struct queued_request_t {
  std::string data;
  connect_type_t type;
  std::string mac;  // the device context ("" none)
};

class BusHandlers : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Dispatches the payload text on `topic`; the handler's result.
  static int dispatch(const std::string& topic, const std::string& payload);
  // A bus payload {"mac","sub","mid","plaintext"} text.
  static std::string bus(const std::string& plaintext, const std::string& sub = "", const std::string& mac = "m");
  // Requests queued for the pipeline since the last call.
  static std::vector<queued_request_t> requests();
  static kivo_subdev_list_t* add(const std::string& mac, dev_type_t type, const char* mid = "70001");
  static std::string home();

  int standby_ = 0;
};
