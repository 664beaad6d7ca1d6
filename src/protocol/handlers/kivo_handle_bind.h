// Command handlers through which devices and the phone mini app bind to the
// host, the mini app hands over the home's device and room lists and drives
// the paged pushes of the host's own lists, the host is activated and
// provisioned over BLE, and the apps create scenes and bind switch keys.
//
// Handlers run on the request pipeline thread with the registry lock held and
// follow the conventions of kivo_handle_status.h: one reply in rsp_data (or
// none), a result other than 0 suppresses it. Answers that go through the
// mini app's repetition channel are not pipeline replies.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <vector>

#include "model/registry/kivo_devtypes.h"
#include "protocol/pipeline/kivo_request.h"

// ---- device and room lists ---------------------------------------------------

int request_handle_devListPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_roomListPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_upRoomInfo(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);

// ---- synchronisation with the mini app, status refresh, activation -----------

int request_handle_checksub(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_devOnlineRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_devOnlineDone(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_checkResRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_checkResDone(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_syncPersistent(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_devListPushRes(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_activation(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
// The activation request of the web front end (bus): answers on
// "activationResHttp" with the network key and 200 and moves to activating;
// 200 when already activated, 500 without a network key. 0 or -1.
int kivo_activation_handle(const cJSON* root);
// The web front end's list synchronisation ("syncPersistentHttp", plaintext
// {"oper","type"}): "oper" 0 ends it; "oper" 1 publishes the "syncAckHttp"
// information of every device of that type (a linking list for types 0-2,
// the registry otherwise; type 12 asks its gateways for their status
// instead). 0, or -1 ("value error!").
int kivo_syncPersistent_handle(const cJSON* root);

// ---- BLE provisioning --------------------------------------------------------

int request_bind_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_GnetDev_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_bleCheck_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_homeBind_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_subBDev_handle(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
// Copies of at most `max` entries of the all-lines linking list, in order.
std::vector<kivo_subdev_info_t> kivo_linking_copies(size_t max);

// ---- scenes, switch bindings, unbound wired devices --------------------------

int request_handle_sceneSinglepush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_switchBindPush(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
int request_handle_subDev(cJSON* root, request_data_t* data, kivo_subdev_list_t* dev);
// Answers of the scene service to switch binding / unbinding (bus payloads
// {"plaintext":{"reqId",…}}): collected until the push's final request id
// arrives, then published as "switchBindRes". 0 or -1.
int magic_bind_resp_payload_handle(const cJSON* payload);
int magic_unbind_resp_payload_handle(const cJSON* payload);
// Answers of the scene service to a scene creation / deletion (local MQTT
// messages {"pack","i"} under the default key), handed to the mini app as
// "sceneSingleSetRes". 0, or -1 for a refused or unmatched answer.
int scene_create_resp(const char* payload);
int scene_delete_resp(const char* payload);
// Starts the local MQTT subscription to those answers on a detached thread
// (client "demo_1"). 0 or -1.
int kivo_scene_resp_subscribe_start(bool create);
// Starts the subscription to "scene/checkExe/resp" on a thread of its own
// (through the hook the daemon installs). 0 or -1.
int start_subscribe_scene_check_rsp();
int kivo_scene_check_subscribe_start();
// A scene execution-check answer {"pack","i"} under the default key: its
// "reqId", "sceneId" and "canExe" reach the mini app as "CheckSceneExeRes"
// with repetition. 0, or -1 (logged) when it does not open or lacks a member.
int scene_check_handle(const char* payload);

// Test support: forgets the remembered request ids and collected answers.
void kivo_scene_handlers_reset_for_test();
