// The plug-in release service: which models and release numbers are
// subscribed on the local broker (client "so_server") and the cloud, the
// receiver of release lists and release notices, and its thread that installs
// releases one at a time in arrival order.
//
// Release topics: "firmware/<mid>_481502093317/number" (a model's release
// list) and "firmware/<mid>_481502093317/<n>" (release n). Payloads are
// encrypted under the product default key. Cloud messages on "firmware"
// topics reach the host through the local broker, so one local client serves
// both.
#pragma once

#include <string>
#include <vector>

// Product code of the release topics.
inline constexpr char SO_PRODUCT_CODE[] = "481502093317";

// Registers a model (by its id; a bad id is logged and dropped) and release
// numbers: a new model's list topic and every new number are subscribed at
// the next pass. 0, or -1 for a bad id.
int so_mqtt_sub_list_add(const char* mid, const std::vector<long>& numbers);

// One pass of the subscriber: the topics registered since the last pass (and
// marked subscribed), in registration order.
std::vector<std::string> so_sub_topics_take();

// The receiver (callback of the "so_server" client): queues a copy.
void so_mqtt_receive(const char* topic, const char* payload);

// Handlers of one message (run by the receiver thread; public for tests).
// 0 or -1 after one log line.
int so_release_list_handle(const std::string& topic, const std::string& payload);
int mqtt_so_verInfo_handle(const std::string& topic, const std::string& payload);

// Starts the receiver thread "envt_so_rx_data_handler" (after registering
// the host's own model) and the 5-second subscriber "so_mqtt_sub_handler".
// Once; 0, or -1 when already started.
int kivo_so_refresh_server();
