// The production-line tests of the host.
//
// Two independent procedures, both only observing what the rest of the host
// produces anyway:
//
//  - The MQTT factory test: a test station on the local broker asks for a
//    test on "Factory/event" ("start", "end"); the host switches the CAN and
//    RS-485 test relays on and off ("Factory/cmd/can", "Factory/cmd/485") and
//    publishes, on "Factory/data", one record {"t":"data","data":[{...}]}
//    giving for "NET", "CAN", "RS485-1" and "BLE" the seconds from the start
//    to the first sign of that path, or -1 when none came. A monitor thread
//    ("MonitorDeviceStatus") runs the test's steps one second apart and
//    sleeps while no test runs.
//  - The test node: in factory mode the host listens on TCP port 9010 for a
//    test rig; the rig sends encrypted "start", "stop" and "end" (the packet
//    cipher under the product default key, one Base64 text per message) and
//    gets one encrypted status per tested interface: "net", "can", "485",
//    "blue", "tf". The server ends after a "stop" or after 60 waits of 3 s,
//    and always leaves factory mode as it ends.
//
// The LED patterns and the pairing announcement belong to the front panel;
// they are reached through hooks the daemon's wiring installs.
#pragma once

#include <functional>
#include <string>

// ---- factory mode -------------------------------------------------------------

// Set, clear and read the factory-mode flag. Other services read it to
// change their behaviour on the production line (start-up skips the
// match-status announcement, the network monitor pauses).
void factory_mode_enter();
void factory_mode_exit();
int status_factory_mode();

// The test node's state, shared with the key handling: 0 idle, 1 stop
// requested, 2 test running, 3 end received.
int flag_test_node_get();

// Factory mode on and the test-node server started: what the front panel's
// "/host" "factory" "enter" asks for.
void factory_mode_enter_test_node();

// ---- start-up ------------------------------------------------------------------

// Subscribes the local MQTT client "factory" to "Factory/request" and
// "Factory/event" and fills the fastcon factory topics, once the host random
// key can be read from the parameter file. The waiting and the subscription
// run on a thread of their own ("factory_init"), so a missing broker never
// holds up start-up. 0, or -1 when already started or the thread could not
// start.
int kivo_FactoryTest_init();

// Handles one message of the client "factory" (its topic and payload).
void FactoryTest_MqttEvent_handler(const char* topic, const char* evt_data);

// ---- test node -------------------------------------------------------------------

// Starts the test-node server thread "monitor_node_test" (called together
// with factory_mode_enter). It waits for factory mode, serves one rig at a
// time on port 9010 and ends as described above. 0, or -1 while a server
// thread runs already or the thread could not start.
int test_node_init();

// Asks the panel for the factory-mode LED pattern.
void test_node_start_led();

// A factory test key of a radio panel (kind 2): number 1 switches the
// field buses' test scene on, 2 off. In factory mode the scene
// {"t":"cmd","sceneId":2,"opt":["Pow"],"p":[1 or 0]} goes to the CAN and
// the RS-485 side as a control request; outside it the report is only logged.
void test_send_default_scene(int kind, int n);

// ---- hooks -----------------------------------------------------------------------

// What the factory test asks of the front panel: the factory LED pattern on
// and off, and the pairing state (the "/key" "matching" announcement).
struct kivo_factory_hooks_t {
  void (*led_factory_enter)() = nullptr;
  void (*led_factory_exit)() = nullptr;
  void (*pair_net_state)() = nullptr;
};
void kivo_factory_set_hooks(const kivo_factory_hooks_t& hooks);

// ---- test support ---------------------------------------------------------------

// The MQTT test with `randomkey` as the host random key, without the
// subscription thread; `subscribe` stands in for the fixed-list subscription
// of the result topics (it gets the three topics).
void kivo_factory_test_setup_for_test(const std::string& randomkey,
                                      std::function<void(const char* const* topics, int n)> subscribe);
// Whether the monitor thread has subscribed the result topics.
bool kivo_factory_test_subscribed();
// The monitor's state (StateType: 0 idle .. 5 end).
int kivo_factory_test_state();
// The test node's listening port for the next server (0: any free port;
// default 9010).
void kivo_test_node_config_for_test(unsigned short port);
// The port the running server listens on (0 when none).
unsigned short kivo_test_node_port();
// Whether a test-node server thread runs.
bool kivo_test_node_running();
