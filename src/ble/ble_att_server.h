// The ATT server over the provisioning service's GATT database (Bluetooth
// Core specification, Vol 3 Part F): one request PDU in, the response PDU out,
// as a pure function of the database, the connection's state and the
// request; writes and the dynamic values go through the callbacks.
//
// Served: Exchange MTU, Find Information, Find By Type Value, Read By Type,
// Read By Group Type, Read, Read Blob, Write Request and Command, Prepare and
// Execute Write (queue bounded), and Handle Value Notification built for the
// caller. Malformed or unsupported requests get the Error Response the
// Bluetooth Core specification names; commands are never answered. Every response is
// bounded by the connection's ATT_MTU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ble/ble_gatt_db.h"

inline constexpr uint16_t BLE_ATT_MTU_DEFAULT = 23;
inline constexpr uint16_t BLE_ATT_MTU_MAX = 517;  // what the host can receive
inline constexpr size_t BLE_ATT_VALUE_MAX = 512;  // longest attribute value
// The prepare-write queue: at most this many entries and bytes per connection.
inline constexpr size_t BLE_ATT_PREPARE_ENTRIES = 16;
inline constexpr size_t BLE_ATT_PREPARE_BYTES = 1024;

// Opcodes.
enum : uint8_t {
  BLE_ATT_ERROR_RSP = 0x01,
  BLE_ATT_MTU_REQ = 0x02,
  BLE_ATT_MTU_RSP = 0x03,
  BLE_ATT_FIND_INFO_REQ = 0x04,
  BLE_ATT_FIND_INFO_RSP = 0x05,
  BLE_ATT_FIND_BY_TYPE_REQ = 0x06,
  BLE_ATT_FIND_BY_TYPE_RSP = 0x07,
  BLE_ATT_READ_BY_TYPE_REQ = 0x08,
  BLE_ATT_READ_BY_TYPE_RSP = 0x09,
  BLE_ATT_READ_REQ = 0x0A,
  BLE_ATT_READ_RSP = 0x0B,
  BLE_ATT_READ_BLOB_REQ = 0x0C,
  BLE_ATT_READ_BLOB_RSP = 0x0D,
  BLE_ATT_READ_BY_GROUP_REQ = 0x10,
  BLE_ATT_READ_BY_GROUP_RSP = 0x11,
  BLE_ATT_WRITE_REQ = 0x12,
  BLE_ATT_WRITE_RSP = 0x13,
  BLE_ATT_PREPARE_WRITE_REQ = 0x16,
  BLE_ATT_PREPARE_WRITE_RSP = 0x17,
  BLE_ATT_EXECUTE_WRITE_REQ = 0x18,
  BLE_ATT_EXECUTE_WRITE_RSP = 0x19,
  BLE_ATT_NOTIFY = 0x1B,
  BLE_ATT_WRITE_CMD = 0x52,
};

// Error codes.
enum : uint8_t {
  BLE_ATT_ERR_INVALID_HANDLE = 0x01,
  BLE_ATT_ERR_READ_NOT_PERMITTED = 0x02,
  BLE_ATT_ERR_WRITE_NOT_PERMITTED = 0x03,
  BLE_ATT_ERR_INVALID_PDU = 0x04,
  BLE_ATT_ERR_REQUEST_NOT_SUPPORTED = 0x06,
  BLE_ATT_ERR_INVALID_OFFSET = 0x07,
  BLE_ATT_ERR_PREPARE_QUEUE_FULL = 0x09,
  BLE_ATT_ERR_ATTRIBUTE_NOT_FOUND = 0x0A,
  BLE_ATT_ERR_INVALID_VALUE_LENGTH = 0x0D,
  BLE_ATT_ERR_UNSUPPORTED_GROUP_TYPE = 0x10,
};

// One connection's ATT state.
struct ble_att_conn_t {
  struct prepared_t {
    uint16_t handle;
    uint16_t offset;
    std::vector<uint8_t> value;
  };
  uint16_t mtu = BLE_ATT_MTU_DEFAULT;  // the ATT_MTU in force
  bool mtu_exchanged = false;
  uint16_t fd04_ccc = 0;  // the client characteristic configuration of FD04
  std::vector<prepared_t> prepared;
  size_t prepared_bytes = 0;
};

struct ble_att_server_t {
  const ble_gatt_db_t* db = nullptr;
  // The whole value of a dynamic readable attribute (FD05, FD06); the server
  // cuts it by offset and MTU. Unset: empty values.
  std::function<void(uint16_t handle, std::vector<uint8_t>* value)> read;
  // A write to a writable attribute (FD03, and the FD04 configuration after
  // the server stored it): 0 accepted, else an ATT error code to answer.
  std::function<uint8_t(uint16_t handle, const uint8_t* data, size_t len)> write;
};

// Answers one request PDU: `rsp` gets the response, or stays empty when none
// is due (commands, or a PDU too short to carry an opcode).
void ble_att_handle(const ble_att_server_t& server, ble_att_conn_t& conn, const uint8_t* pdu, size_t len,
                    std::vector<uint8_t>* rsp);

// Builds a Handle Value Notification of FD04. 0 built, -1 notifications are
// off or the value exceeds ATT_MTU - 3, -2 null.
[[nodiscard]] int ble_att_notify(const ble_att_conn_t& conn, const uint8_t* data, size_t len, std::vector<uint8_t>* out);
