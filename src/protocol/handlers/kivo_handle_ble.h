// The BLE provisioning dialogue at the pipeline level: the texts the host
// sends to the phone, their envelope, and the completion of a pairing.
//
// Packets arrive over BLE (socket type 8) through the request pipeline; the
// answers are JSON texts made by the bt_send_*_make builders below, each a
// new unformatted text owned by the caller.
#pragma once

#include <cstdint>
#include <string>

std::string bt_send_blekey_make(const char* key, int subCnt, const char* mac);
std::string bt_send_subBList_make(int index, const char* list);
std::string bt_send_GnetOK_make(uint32_t GnetID, const char* mac, const char* mid, const char* ver);
std::string bt_send_wlanchk_make(int code, const char* info, int rssi, int num);
std::string bt_send_bleinfo_make(int wificon, const char* mac, const char* mid, const char* ver);
std::string bt_send_homeBindOk_make(const char* homeMac, const char* homeKey, const char* homeMid);

// Wraps a BLE text into an envelope {"t":"pack","i":key,"pIn":pIn,"uid":0,
// "pack":…}; for key 0 or 1 the text is encrypted with the default key first.
// 0, or the cipher's error code.
int data_pack(std::string* dst, int key, int pIn, const char* pack);

// Completes a pairing: only while the match state is 2 or 3 and isSuccess is
// set — match state 1, "/host" matching success on the bus, activation 1 then
// 0 (persisted), Bluetooth back to idle. 0, or -1 when nothing was done.
int kivo_host_match_done(int isSuccess);
