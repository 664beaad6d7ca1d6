// Answers on the LE signalling and Security Manager channels.
#include "ble/ble_fixed_channels.h"
#include "ble/ble_bytes.h"

namespace {

// LE signalling codes.
constexpr uint8_t k_command_reject = 0x01;
constexpr uint8_t k_disconnection_req = 0x06;
constexpr uint8_t k_le_credit_conn_req = 0x14;
constexpr uint8_t k_le_credit_conn_rsp = 0x15;
// Command Reject reasons.
constexpr uint16_t k_not_understood = 0x0000;
constexpr uint16_t k_mtu_exceeded = 0x0001;
constexpr uint16_t k_invalid_cid = 0x0002;
constexpr uint16_t k_psm_not_supported = 0x0002;  // LE credit based connection result

// Security Manager codes and reasons.
constexpr uint8_t k_pairing_request = 0x01;
constexpr uint8_t k_pairing_failed = 0x05;
constexpr uint8_t k_reason_pairing_not_supported = 0x05;
constexpr uint8_t k_reason_command_not_supported = 0x07;

// Rejects, responses and the credit indication are never answered: Command
// Reject, Disconnection Response, Connection Parameter Update Response, LE
// Credit Based Connection Response, Flow Control Credit Indication, Credit
// Based Connection and Reconfigure Responses.
bool is_request(uint8_t code) {
  switch (code) {
    case 0x01: case 0x07: case 0x13: case 0x15: case 0x16: case 0x18: case 0x1A:
      return false;
    default:
      return true;
  }
}

void signal(std::vector<uint8_t>* rsp, uint8_t code, uint8_t id, const std::vector<uint8_t>& data) {
  rsp->assign({code, id});
  ble_put_le16(rsp, static_cast<uint16_t>(data.size()));
  rsp->insert(rsp->end(), data.begin(), data.end());
}

void reject(std::vector<uint8_t>* rsp, uint8_t id, uint16_t reason, const std::vector<uint8_t>& extra = {}) {
  std::vector<uint8_t> data;
  ble_put_le16(&data, reason);
  data.insert(data.end(), extra.begin(), extra.end());
  signal(rsp, k_command_reject, id, data);
}

}  // namespace

void ble_le_signal_answer(const uint8_t* frame, size_t len, std::vector<uint8_t>* rsp) {
  if (rsp == nullptr) return;
  rsp->clear();
  if (frame == nullptr || len < 4) return;  // no command to answer
  const uint8_t code = frame[0];
  const uint8_t id = frame[1];
  if (id == 0) return;  // identifier 0 is never valid
  if (len > BLE_LE_SIGNAL_MTU) {
    std::vector<uint8_t> mtu;
    ble_put_le16(&mtu, BLE_LE_SIGNAL_MTU);
    return reject(rsp, id, k_mtu_exceeded, mtu);
  }
  const size_t data_len = ble_le16(frame + 2);
  const uint8_t* data = frame + 4;
  if (!is_request(code)) return;
  if (data_len != len - 4) return reject(rsp, id, k_not_understood);
  if (code == k_le_credit_conn_req && data_len == 10) {
    std::vector<uint8_t> out;
    for (int i = 0; i < 4; ++i) ble_put_le16(&out, 0);  // destination CID, MTU, MPS, initial credits
    ble_put_le16(&out, k_psm_not_supported);
    return signal(rsp, k_le_credit_conn_rsp, id, out);
  }
  if (code == k_disconnection_req && data_len == 4) {
    // No channel of ours exists: the reject names the CIDs of the request
    // (local CID = its destination, remote CID = its source).
    return reject(rsp, id, k_invalid_cid, {data[0], data[1], data[2], data[3]});
  }
  reject(rsp, id, k_not_understood);
}

void ble_smp_answer(const uint8_t* frame, size_t len, std::vector<uint8_t>* rsp) {
  if (rsp == nullptr) return;
  rsp->clear();
  if (frame == nullptr || len == 0 || frame[0] == k_pairing_failed) return;
  const uint8_t reason = frame[0] == k_pairing_request ? k_reason_pairing_not_supported : k_reason_command_not_supported;
  rsp->assign({k_pairing_failed, reason});
}
