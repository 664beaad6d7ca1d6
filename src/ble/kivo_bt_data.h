// The BLE provisioning service as the rest of the host uses it: the
// Bluetooth status machine, the connection facts, the Wi-Fi credentials the
// phone handed over, advertising, and the data channel to the phone (replies
// queued by the request pipeline, notified on FD04 by the send timer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Bluetooth status: what the provisioning service is doing or asked to do.
enum bt_status_t : int32_t {
  BT_DISABLE = 0,
  BT_TOIDLE = 1,  // stop advertising requested
  BT_IDLE = 2,
  BT_TOADV = 3,  // start advertising requested
  BT_ADV = 4,
  BT_CONNECTED = 5,
  BT_DISCONNECT = 6,
  BT_TOTEST = 7,  // start test-mode advertising requested
};

// Texts of at most this many bytes are notified whole; longer ones go in
// "CP" chunks.
inline constexpr size_t KIVO_BT_SEND_WHOLE_MAX = 120;
// Chunking needs a usable payload above the piece size.
inline constexpr int KIVO_BT_CHUNK_MTU_MIN = 51;
// The longest reply the service chunks (the pipeline's reply buffer).
inline constexpr size_t KIVO_BT_SEND_TEXT_MAX = 20480;
// Texts waiting for the send timer; past this a reply is refused.
inline constexpr int KIVO_BT_SEND_LIST_MAX = 1024;

// Sets the status (logged "----------------bluetooth change to <name>");
// any status but BT_CONNECTED clears the connection handle.
void kivo_bt_status_set(bt_status_t status);
bt_status_t kivo_bt_status_get();
void kivo_bt_conHandle_set(uint16_t handle);
uint16_t kivo_bt_conHandle_get();
// Usable notification payload (ATT_MTU - 3).
void kivo_bt_mtu_set(int mtu);
int kivo_bt_mtu_get();
// The BLE address as 12 lower-case hex digits ("" until known).
std::string kivo_bt_mac_get();
// Keep at most 32 / 64 characters of the credentials the phone handed over.
void kivo_wifi_ssid_set(const char* ssid);
void kivo_wifi_psw_set(const char* psw);
std::string kivo_wifi_ssid_get();

// Starts advertising (is_normal 0: the test-mode name) with the MAC filled
// in; BT_ADV. 0, or -1 (MAC not known yet, or the controller refused).
int kivo_bt_advertise_on(int is_normal);
// Stops advertising; BT_IDLE. 0 or -1.
int kivo_bt_advertise_off();

// Queues a reply for the phone: up to KIVO_BT_SEND_WHOLE_MAX bytes (and no
// more than the usable payload) whole, longer texts in chunks of 50
// characters, all behind what is already queued. 0 queued, -1 refused.
int kivo_bt_data_send(const char* data, size_t len);
// Notifies `data` now on the open connection `handle`: -1 with "bluetooth
// is disconnect now!" when no connection is open, else the stack's result.
int bt_data_send(uint16_t handle, const char* data, size_t len);
