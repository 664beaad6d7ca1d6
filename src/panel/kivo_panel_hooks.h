// What the front panel reaches above it: the factory test, which itself
// drives the panel's LED and pairing announcement. The daemon's wiring table
// installs these hooks; an unset hook reads as "not in the factory" and does
// nothing.
#pragma once

struct kivo_panel_hooks_t {
  // Whether the host is in factory mode (1) or not (0).
  int (*factory_mode)() = nullptr;
  // The test node's state: 0 idle, 1 stop asked, 2 test running, 3 ended.
  int (*test_node_state)() = nullptr;
  // Enters factory mode and starts the test node.
  void (*factory_enter)() = nullptr;
};

void kivo_panel_set_hooks(kivo_panel_hooks_t hooks);
kivo_panel_hooks_t kivo_panel_hooks();

// The hooks' answers (0 when unset).
int panel_factory_mode();
int panel_test_node_state();
