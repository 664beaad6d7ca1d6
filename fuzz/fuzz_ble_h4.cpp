// Fuzz target: the Bluetooth controller's byte stream. The input is cut into
// reads (each first byte gives the next read's length) and fed through the
// H4 parser; events are decoded, ACL packets go on to L2CAP reassembly and
// the frames to the ATT server, the LE signalling and the Security Manager
// answers. Packets, frames and answers must respect their bounds.
#include <cstdlib>

#include "ble/ble_att_server.h"
#include "ble/ble_fixed_channels.h"
#include "ble/ble_gatt_db.h"
#include "ble/ble_h4.h"
#include "ble/ble_hci.h"
#include "ble/ble_l2cap.h"
#include "fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kivo_fuzz_env_init();
  if (size > 1 << 14) return 0;
  static ble_gatt_db_t db;
  static const int built = ble_gatt_db_build(&db);
  if (built != 0) std::abort();
  ble_att_server_t server;
  server.db = &db;
  server.read = [](uint16_t, std::vector<uint8_t>* v) { v->assign(40, 'h'); };
  ble_att_conn_t conn;
  std::vector<uint8_t> rsp;
  ble_l2cap_reassembler_t l2cap(
      [&](uint16_t handle, uint16_t cid, const uint8_t* p, size_t len) {
        if (handle > BLE_HCI_HANDLE_MAX || len > 517) std::abort();
        if (cid == BLE_L2CAP_CID_ATT) {
          ble_att_handle(server, conn, p, len, &rsp);
          if (rsp.size() > conn.mtu || conn.prepared.size() > BLE_ATT_PREPARE_ENTRIES) std::abort();
        } else if (cid == BLE_L2CAP_CID_LE_SIGNALING) {
          ble_le_signal_answer(p, len, &rsp);
          if (rsp.size() > BLE_LE_SIGNAL_MTU) std::abort();
        } else if (cid == BLE_L2CAP_CID_SMP) {
          ble_smp_answer(p, len, &rsp);
        }
      },
      2, 517);
  ble_h4_parser_t parser([&](uint8_t type, const uint8_t* p, size_t len) {
    if (type == BLE_H4_EVENT) {
      if (len < BLE_H4_EVENT_HEADER || len != BLE_H4_EVENT_HEADER + p[1] || p[0] == 0) std::abort();
      ble_hci_event_t ev;
      if (ble_hci_event_decode(p, len, &ev) == 0 && ev.ret_len > len) std::abort();
    } else if (type == BLE_H4_ACL) {
      if (len < BLE_H4_ACL_HEADER || len != BLE_H4_ACL_HEADER + static_cast<size_t>(p[2] | (p[3] << 8)) ||
          len > BLE_H4_ACL_HEADER + BLE_H4_ACL_DATA_MAX)
        std::abort();
      l2cap.feed_acl(p, len);
    } else {
      std::abort();
    }
  });
  size_t i = 0;
  while (i < size) {
    const size_t want = 1 + data[i] % 64;
    ++i;
    const size_t n = want < size - i ? want : size - i;
    parser.feed(data + i, n);
    i += n;
  }
  return 0;
}
