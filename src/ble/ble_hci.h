// HCI events the host acts on, decoded with every length checked (Bluetooth
// Core specification, Vol 4 Part E 7.7), and the two flow controls of the
// host: command credits (Num_HCI_Command_Packets of Command Complete and
// Command Status) and ACL buffer credits (LE Read Buffer Size, returned by
// Number Of Completed Packets and by disconnection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Command opcodes (OGF << 10 | OCF) the host and the test central send.
inline constexpr uint16_t BLE_HCI_OP_DISCONNECT = 0x0406;
inline constexpr uint16_t BLE_HCI_OP_SET_EVENT_MASK = 0x0C01;
inline constexpr uint16_t BLE_HCI_OP_RESET = 0x0C03;
inline constexpr uint16_t BLE_HCI_OP_READ_LOCAL_NAME = 0x0C14;
inline constexpr uint16_t BLE_HCI_OP_READ_LOCAL_VERSION = 0x1001;
inline constexpr uint16_t BLE_HCI_OP_READ_BUFFER_SIZE = 0x1005;
inline constexpr uint16_t BLE_HCI_OP_READ_BD_ADDR = 0x1009;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_EVENT_MASK = 0x2001;
inline constexpr uint16_t BLE_HCI_OP_LE_READ_BUFFER_SIZE = 0x2002;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_RANDOM_ADDRESS = 0x2005;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_ADV_PARAMS = 0x2006;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_ADV_DATA = 0x2008;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_SCAN_RSP = 0x2009;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_ADV_ENABLE = 0x200A;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_SCAN_PARAMS = 0x200B;
inline constexpr uint16_t BLE_HCI_OP_LE_SET_SCAN_ENABLE = 0x200C;
inline constexpr uint16_t BLE_HCI_OP_LE_CREATE_CONNECTION = 0x200D;
inline constexpr uint16_t BLE_HCI_OP_VENDOR_STATIC_ADDRESS = 0xFC09;

// Event codes.
inline constexpr uint8_t BLE_HCI_EV_DISCONNECTION_COMPLETE = 0x05;
inline constexpr uint8_t BLE_HCI_EV_COMMAND_COMPLETE = 0x0E;
inline constexpr uint8_t BLE_HCI_EV_COMMAND_STATUS = 0x0F;
inline constexpr uint8_t BLE_HCI_EV_HARDWARE_ERROR = 0x10;
inline constexpr uint8_t BLE_HCI_EV_NUM_COMPLETED_PACKETS = 0x13;
inline constexpr uint8_t BLE_HCI_EV_LE_META = 0x3E;
inline constexpr uint8_t BLE_HCI_LE_CONNECTION_COMPLETE = 0x01;
inline constexpr uint8_t BLE_HCI_LE_ENHANCED_CONNECTION_COMPLETE = 0x0A;

enum ble_hci_event_kind_t {
  BLE_HCI_OTHER,  // an event the host does not act on
  BLE_HCI_COMMAND_COMPLETE,
  BLE_HCI_COMMAND_STATUS,
  BLE_HCI_DISCONNECTION,
  BLE_HCI_CONNECTION,  // LE Connection Complete, plain or enhanced
  BLE_HCI_COMPLETED_PACKETS,
  BLE_HCI_HARDWARE_ERROR,
};

struct ble_hci_event_t {
  ble_hci_event_kind_t kind = BLE_HCI_OTHER;
  uint8_t status = 0;  // command status / connection / disconnection status; hardware error code
  uint8_t credits = 0;  // command credits granted (command complete / status)
  uint16_t opcode = 0;
  const uint8_t* ret = nullptr;  // command complete return parameters (in the packet)
  size_t ret_len = 0;
  uint16_t handle = 0;
  uint8_t reason = 0;  // disconnection reason
  uint8_t role = 0;
  uint8_t peer_type = 0;
  uint8_t peer[6] = {};  // little-endian as on the wire
  struct completed_t {
    uint16_t handle;
    uint16_t count;
  };
  std::vector<completed_t> completed;
};

// Decodes one event packet (code, length, parameters, as the H4 parser gives
// it). 0 decoded (kind BLE_HCI_OTHER for events the host ignores), -1 the
// packet's lengths are inconsistent or a field is out of range.
[[nodiscard]] int ble_hci_event_decode(const uint8_t* packet, size_t len, ble_hci_event_t* ev);

// Command and ACL credits. Credits returned by the controller never exceed
// what the host has outstanding, so a confused controller cannot make the
// host overrun its buffers.
class ble_hci_flow_t {
 public:
  bool can_send_command() const { return command_credits_ > 0; }
  void command_sent() {
    if (command_credits_ > 0) --command_credits_;
  }
  void command_credits(uint8_t n) { command_credits_ = n; }

  // From LE Read Buffer Size: the controller's ACL buffers (a count of 0
  // means the LE link shares the BR/EDR buffers: the caller supplies those).
  void acl_buffers(uint16_t count) {
    acl_total_ = count;
    acl_free_ = count;
    outstanding_.clear();
  }
  bool can_send_acl() const { return acl_free_ > 0; }
  void acl_sent(uint16_t handle);
  void acl_completed(uint16_t handle, uint16_t count);
  // A closed connection's packets are flushed: its credits return.
  void connection_closed(uint16_t handle) { acl_completed(handle, 0xFFFF); }
  uint16_t acl_free() const { return acl_free_; }

 private:
  struct outstanding_t {
    uint16_t handle;
    uint16_t count;
  };
  uint8_t command_credits_ = 1;  // one command may be sent before the first event
  uint16_t acl_total_ = 0;
  uint16_t acl_free_ = 0;
  std::vector<outstanding_t> outstanding_;
};
