// Messages the host originates: the outbound builders of the request
// pipeline. Another service asks for one by name with kivo_send_packet (or
// kivo_send_packet_dev about one device); the pipeline thread runs the builder
// with its working buffers and the device record, then wraps, encrypts and
// sends the text exactly as it does replies (key by rsp_key, envelope, MQTT
// topic rules).
//
// Builder contract: write the text into rsp_data, set rsp_size and rsp_key,
// return 0. A non-zero result or rsp_size 0 sends nothing. Builders run only
// on the pipeline thread with the registry lock held, so the record is the
// registry's entry (or the pipeline's scratch or local host record).
#pragma once

#include <string>

#include "protocol/pipeline/kivo_request.h"

// The builder table the daemon installs in the pipeline
// (kivo_pipeline_set_send_handles).
const request_send_handle_t* kivo_send_handles_built();

// {"t":"scan","allRange":1} the first time after start, "allRange":0 after; default key.
int kivo_send_scan(request_data_t* data, kivo_subdev_list_t* dev);
// The device's binCmd text; default key when it contains "scan", else the device's key.
int kivo_send_binCmd(request_data_t* data, kivo_subdev_list_t* dev);
// Announces the device's status on the bus; sends nothing.
int kivo_send_jsonStatus(request_data_t* data, kivo_subdev_list_t* dev);
// {"t":"syncDev","cid":<home MAC>,"i":<entries received>} to the mini app.
int kivo_send_syncDev(request_data_t* data, kivo_subdev_list_t* dev);
// The mini-app pseudo device's data text (that device only).
int kivo_send_miniAppRsp(request_data_t* data, kivo_subdev_list_t* dev);
// The device's raw status text ({"base64Param":…,"originLength":…}).
int kivo_send_binStatus(request_data_t* data, kivo_subdev_list_t* dev);
// A prepared device-list text (kivo_outbound_prepare_upDevList), released once sent.
int kivo_send_upDevList(request_data_t* data, kivo_subdev_list_t* dev);
// {"cols":[…],"dat":[…],"t":"dat","mac":…} from the device's status, narrowed
// to its channel for one channel of a multi-channel fastcon switch.
int kivo_send_jsonStatus_mqtt(request_data_t* data, kivo_subdev_list_t* dev);
// {"t":"mulcastTst","i":<counter>} as plain text.
int kivo_send_multicast_test(request_data_t* data, kivo_subdev_list_t* dev);
// {"t":"syncDone","mac":<home MAC>,"sum":<received>} once the whole list arrived.
int kivo_send_syncDone(request_data_t* data, kivo_subdev_list_t* dev);
// The mini-app pseudo device's data text: a scene answer / a plug-in load state.
int kivo_send_sceneSingleSetRes(request_data_t* data, kivo_subdev_list_t* dev);
int kivo_send_soLoadState(request_data_t* data, kivo_subdev_list_t* dev);
// {"t":"bleinfo",…,"wificon":1 or -1} to the phone. The request's context is
// the Wi-Fi connection result carried in the pointer value itself
// (kivo_bleinfo_ctx); 2 means connected, which completes the pairing 3 s later.
int kivo_send_bleinfo(request_data_t* data, kivo_subdev_list_t* dev);
void* kivo_bleinfo_ctx(int wifi_result);

// Hands over a device-list text for the next "upDevList". 0.
int kivo_outbound_prepare_upDevList(const std::string& text);

// Test support: allRange back to 1, the test counter to 0, no prepared list.
void kivo_outbound_reset_for_test();
