// State shared by the files of the factory test: the factory-mode flag, the
// test node's state word and the front panel's hooks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "factory/kivo_factory.h"

// flag_test_node values.
enum test_node_flag_t : int {
  TEST_NODE_IDLE = 0,
  TEST_NODE_STOP = 1,
  TEST_NODE_RUNNING = 2,
  TEST_NODE_END = 3,
};

struct factory_shared_t {
  std::atomic<int> flag_host_click_enter_test{0};  // factory mode on/off
  std::atomic<int> flag_test_node{TEST_NODE_IDLE};
  // Notified when factory mode changes (the test-node server waits for it).
  std::mutex mode_lock;
  std::condition_variable mode_cv;
};
factory_shared_t& factory_shared();

// The panel's hooks; each does nothing while unset.
void factory_led_enter();
void factory_led_exit();
void factory_pair_net_state();

// Publishes `plaintext` (taken over) on `topic` the way the factory test
// wraps its records and commands: a bus payload with the home MAC as "mac"
// and "sub", in an envelope from the host MAC under the host random key.
// 0 queued, -1 not.
int factory_publish(const char* topic, cJSON* plaintext);
