// blephone's LE central: a phone's side of the provisioning link, on its own
// controller (an emulated controller's H4 socket, or a serial port). It
// brings the controller up, scans, connects, and speaks ATT as a client:
// MTU exchange, discovery, reads (long ones by Read Blob), writes (long ones
// by Prepare/Execute Write) and notifications. Single-threaded and blocking:
// each call waits, up to its time-out, for the answer it needs, and keeps
// notifications that arrive meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "ble/ble_h4.h"
#include "ble/ble_hci.h"
#include "ble/ble_l2cap.h"
#include "runtime/kivo_fd.h"

using blephone_bytes_t = std::vector<uint8_t>;

// One advertiser as the scan saw it.
struct blephone_adv_t {
  uint8_t addr[6] = {};  // display order
  uint8_t addr_type = 0;
  blephone_bytes_t adv;       // advertising data
  blephone_bytes_t scan_rsp;  // scan response
  bool has_adv = false, has_rsp = false;
  bool connectable = false;
};

// One attribute found by discovery.
struct blephone_attr_t {
  uint16_t handle = 0;
  blephone_bytes_t type;   // UUID, little-endian, 2 or 16 bytes
  blephone_bytes_t value;  // declaration value (services, characteristics)
};

class blephone_central_t {
 public:
  explicit blephone_central_t(std::function<void(const std::string&)> log = nullptr);

  // Opens the controller and brings it up. False on failure (see error()).
  bool open(const std::string& path, int timeout_ms = 3000);
  // Scans (active) until `accept` takes an advertiser whose advertising data
  // and scan response both arrived, or the time-out passes.
  bool scan(const std::function<bool(const blephone_adv_t&)>& accept, int timeout_ms, blephone_adv_t* found);
  bool connect(const blephone_adv_t& peer, int timeout_ms = 5000);
  bool disconnect(int timeout_ms = 3000);
  bool connected() const { return handle_ != 0xFFFF; }
  uint8_t disconnect_reason() const { return disconnect_reason_; }

  // ATT client. Each returns false on a time-out, a lost link or an Error
  // Response (its code in att_error()).
  bool exchange_mtu(uint16_t client_mtu, uint16_t* mtu);
  bool read_by_group(uint16_t start, uint16_t end, uint16_t type, std::vector<blephone_attr_t>* out);
  bool read_by_type(uint16_t start, uint16_t end, uint16_t type, std::vector<blephone_attr_t>* out);
  bool find_information(uint16_t start, uint16_t end, std::vector<blephone_attr_t>* out);
  // Read, continued by Read Blob while the answers fill the MTU.
  bool read(uint16_t handle, blephone_bytes_t* value);
  bool read_blob(uint16_t handle, uint16_t offset, blephone_bytes_t* value);
  // Write Request; values longer than MTU-3 go by Prepare/Execute Write.
  bool write(uint16_t handle, const blephone_bytes_t& value);
  bool write_command(uint16_t handle, const blephone_bytes_t& value);
  // Sends a raw ATT PDU and waits for the answer (any opcode but a
  // notification): the request tests use.
  bool request(const blephone_bytes_t& pdu, blephone_bytes_t* rsp, int timeout_ms = 3000);
  // Sends a frame on another fixed channel (LE signalling 0x0005, Security
  // Manager 0x0006) and waits for the answer on that channel.
  bool channel_request(uint16_t cid, const blephone_bytes_t& payload, blephone_bytes_t* answer, int timeout_ms = 3000);
  // Waits for a notification; its handle and value.
  bool next_notification(int timeout_ms, uint16_t* handle, blephone_bytes_t* value);
  uint16_t mtu() const { return mtu_; }
  uint8_t att_error() const { return att_error_; }
  const std::string& error() const { return error_; }

 private:
  bool command(uint16_t opcode, const blephone_bytes_t& params, blephone_bytes_t* ret, int timeout_ms = 2000);
  bool send_raw(const blephone_bytes_t& bytes);
  bool send_att(const blephone_bytes_t& pdu);
  bool send_frame(uint16_t cid, const blephone_bytes_t& payload);
  bool pump(int timeout_ms);
  bool wait_for(const std::function<bool()>& done, int timeout_ms);
  void on_packet(uint8_t type, const uint8_t* p, size_t len);
  void on_event(const uint8_t* p, size_t len);
  void on_adv_report(const uint8_t* p, size_t len);
  void on_frame(uint16_t handle, uint16_t cid, const uint8_t* p, size_t len);
  bool fail(const std::string& why);

  std::function<void(const std::string&)> log_;
  kivo_fd_t fd_;
  ble_h4_parser_t h4_;
  ble_l2cap_reassembler_t l2cap_;
  ble_hci_flow_t flow_;
  std::deque<blephone_bytes_t> acl_out_;
  size_t acl_max_ = 27;
  uint16_t handle_ = 0xFFFF;
  uint16_t mtu_ = 23;
  uint8_t att_error_ = 0;
  uint8_t disconnect_reason_ = 0;
  std::string error_;

  // Answers the waits look for.
  bool cmd_done_ = false;
  uint16_t cmd_opcode_ = 0;
  uint8_t cmd_status_ = 0;
  blephone_bytes_t cmd_ret_;
  bool conn_done_ = false;
  uint8_t conn_status_ = 0;
  std::deque<blephone_bytes_t> att_rsp_;
  std::deque<std::pair<uint16_t, blephone_bytes_t>> channel_frames_;  // other fixed channels
  std::deque<std::pair<uint16_t, blephone_bytes_t>> notifications_;
  std::vector<blephone_adv_t> seen_;
};
