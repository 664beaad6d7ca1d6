// Helpers of the bus tests: the home identity with the host random key, the
// event broker stand-in run as a child process, and the publications queued
// for the local broker.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "mqtt/kivo_mqtt_lists.h"
#include "support/test_identity.h"

// Identity and home binding (the identity made its own "randomkey"); the
// local MQTT service is not started. Once per process.
void bus_identity_setup();

// The event broker stand-in (tools/eventbroker) on a socket of this test.
class StandInBroker {
 public:
  explicit StandInBroker(std::vector<std::string> args = {});
  ~StandInBroker();
  bool start();  // waits until the socket accepts
  void stop();   // SIGTERM, waits for the process
  const std::string& path() const { return path_; }
  // What it printed (one line per request).
  std::string output() const;
  // Waits until its output holds `needle` (at least `count` times).
  bool wait_output(const std::string& needle, int ms = 5000, int count = 1) const;

 private:
  std::string dir_, path_, out_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
};

// Sends `text` as a publish request to the broker at `path` over a fresh
// connection (a board process publishing).
bool broker_publish(const std::string& path, const std::string& text);

// Messages queued for the local broker since the last call.
std::vector<kivo_mqtt_pub_msg_t> taken_publications();
// Decrypts the "pack" of an envelope with `key` (as it is for an empty key).
std::string open_pack(const std::string& envelope, const std::string& key);
