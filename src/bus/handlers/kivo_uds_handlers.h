// The handlers reached through the dispatch table event_handle_map. Each
// takes the full topic and the opened bus payload and returns an integer
// (-1 for a rejected message). All run on the receive thread.
#pragma once

#include <cjson/cJSON.h>

// Every handler has the same signature so it fits one slot type of event_handle_map. The receive
// path passes the topic the message came on and the decrypted inner payload object. That object is
// freed once the call returns, so a handler must not keep the pointer.
int evnt_handler_cb_envType0(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType1(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType4(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType5(const char* topic, const cJSON* payload);
int evnt_handler_cb_envType7(const char* topic, const cJSON* payload);
// When a topic containing "jsonStatus" comes from an unknown sender, it is opened with the home
// key when one is held, and with the host's random key otherwise.
int evnt_handler_cb_jsonStatus(const char* topic, const cJSON* payload);
int evnt_handler_cb_frames(const char* topic, const cJSON* payload);
// On topics beginning "/jsonRequest", the key is chosen by the target "tcid", not by the sender.
int evnt_handler_cb_jsonReq(const char* topic, const cJSON* payload);
int evnt_handler_cb_binStatus(const char* topic, const cJSON* payload);
int evnt_handler_cb_jsonResp(const char* topic, const cJSON* payload);
int evnt_handler_cb_linkBroc(const char* topic, const cJSON* payload);
int evnt_handler_cb_envPersist(const char* topic, const cJSON* payload);
int evnt_handler_cb_timeInfo(const char* topic, const cJSON* payload);
int evnt_handler_cb_roomSet(const char* topic, const cJSON* payload);
int evnt_handler_cb_sceneSet(const char* topic, const cJSON* payload);
int evnt_handler_cb_soUpdate(const char* topic, const cJSON* payload);
int evnt_handler_cb_hb(const char* topic, const cJSON* payload);
int evnt_handler_cb_sceneBroc(const char* topic, const cJSON* payload);
int evnt_handler_cb_notive(const char* topic, const cJSON* payload);
int evnt_handler_cb_BindRsp(const char* topic, const cJSON* payload);
int evnt_handler_cb_appInfo(const char* topic, const cJSON* payload);
int evnt_handler_cb_mAppResore(const char* topic, const cJSON* payload);
int evnt_handler_cb_mAppRequest(const char* topic, const cJSON* payload);
// The receive path logs a failed handle only for -1. Any other value, including the 0 the shown
// bodies return, is passed back without a log.
int evnt_handler_cb_udpDevCheck(const char* topic, const cJSON* payload);
