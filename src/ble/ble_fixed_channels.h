// The two fixed L2CAP channels beside ATT that the host must answer on an LE
// link (Bluetooth Core specification, Vol 3 Part A 4 and Part H 3):
//  - LE signalling (0x0005): the host offers no connection-oriented
//    channels and never asks for a parameter update, so it answers credit
//    based connection requests with "PSM not supported", a disconnection
//    request with "invalid CID", and every other request with a Command
//    Reject; responses and rejects from the peer are not answered.
//  - Security Manager (0x0006): provisioning needs no pairing, so a Pairing
//    Request is answered with Pairing Failed "pairing not supported" (never
//    silence, which would leave the phone waiting for its timeout), other
//    commands with "command not supported"; Pairing Failed is not answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr size_t BLE_LE_SIGNAL_MTU = 23;

// One LE signalling frame's payload in; the answer payload out (empty: none).
void ble_le_signal_answer(const uint8_t* frame, size_t len, std::vector<uint8_t>* rsp);
// One Security Manager frame's payload in; the answer payload out (empty: none).
void ble_smp_answer(const uint8_t* frame, size_t len, std::vector<uint8_t>* rsp);
