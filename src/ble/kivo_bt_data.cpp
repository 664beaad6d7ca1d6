// The BLE provisioning service. See kivo_bt_data.h and kivo_combo.h.
#include "ble/kivo_bt_data.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ble/ble_adv.h"
#include "ble/ble_att_server.h"
#include "ble/ble_gatt_db.h"
#include "ble/ble_prov_texts.h"
#include "ble/kivo_combo.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "protocol/pipeline/kivo_request.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_msglist.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

// The provisioning record. Single words are atomics; the texts sit under
// `lock`.
struct combo_info_t {
  // Runs the BLE provisioning service on top of the host stack, with all state kept in one heap
  // record reached through svc(). The host's callbacks run on the Bluetooth thread and only record
  // link state and queue each FD03 write, tagged with a mark byte, on rx_list. The receive thread
  // drains that list in order through ble_rx_t and hands each whole request to the pipeline, or to
  // a sink set for tests. Replies go the other way: kivo_bt_data_send cuts them into texts on
  // send_list, and a timer notifies one text per tick while the link is up with the stored handle.
  // A second timer carries out requested advertising changes once the controller is ready.
  // kivo_combo_server must run before the lists, receive thread and timers are used.
  std::mutex lock;
  uint8_t bleMac[6] = {};
  char bleMacStr[13] = {};
  char ssid[33] = {};
  char password[65] = {};
  // The usable notification payload, which is the ATT_MTU less the 3-byte notification header: the
  // default of 23 gives 20.
  std::atomic<int> mtu{BLE_ATT_MTU_DEFAULT - 3};
  std::atomic<bt_status_t> bt_status{BT_DISABLE};
  // Cleared by kivo_bt_status_set for every status other than BT_CONNECTED.
  std::atomic<uint16_t> bt_connect_handle{0};
  // The link itself, apart from the status: a request to stop advertising
  // while the phone is connected must not cut off the replies still queued.
  std::atomic<bool> link_up{false};
  // The handle that bt_data_send checks each queued text against.
  std::atomic<uint16_t> link_handle{0};
  std::atomic<bool> ready{false};
  // Lets the not-ready message be logged once, until on_ready clears it.
  std::atomic<bool> not_ready_logged{false};
  // Records a key store reset asked for before the path is known; open_keystore carries it out and
  // clears it.
  std::atomic<bool> keystore_reset{false};
  std::string keystore_path;  // known once the controller is up
};

struct combo_service_t {
  combo_info_t info;
  queue_msg_list rx_list;    // writes waiting for the receive thread, oldest first
  queue_msg_list send_list;  // texts waiting for the send timer, oldest first
  kivo_thread_control rx_ctl;
  bool rx_pending = false;  // guarded by rx_ctl.lock
  ble_rx_t rx;              // receive thread only
  std::mutex hooks_lock;    // host and sink
  kivo_combo_host_t host;
  std::function<int(request_type*)> sink;
  // Holds -1 until the timer is created; kivo_combo_stop_for_test deletes a timer only when its
  // value is not negative.
  int send_timer = -1;
  int status_timer = -1;
};

combo_service_t& svc() {
  static combo_service_t* s = new combo_service_t;  // threads may outlive main
  return *s;
}

kivo_combo_host_t default_host() {
  kivo_combo_host_t h;
#if KIVO_HAVE_BLE_HOST
  h.start = [](const char* path, const ble_host_callbacks_t& cb) { return ble_host_start(path, cb); };
  h.stop = [] { ble_host_stop(); };
  h.adv_start = [](const uint8_t* a, size_t al, const uint8_t* s, size_t sl, bool c) {
    return ble_host_adv_start(a, al, s, sl, c);
  };
  h.adv_stop = [] { return ble_host_adv_stop(); };
  h.notify = [](const uint8_t* d, size_t n) { return ble_host_notify(d, n); };
  h.mtu = [] { return ble_host_mtu(); };
  h.address = [](uint8_t out[6]) { return ble_host_address(out); };
#else
  h.start = [](const char*, const ble_host_callbacks_t&) {
    KIVO_LOGW("this build has no Bluetooth host stack\n");
    return -1;
  };
  h.stop = [] {};
  h.adv_start = [](const uint8_t*, size_t, const uint8_t*, size_t, bool) { return -1; };
  h.adv_stop = [] { return -1; };
  h.notify = [](const uint8_t*, size_t) { return -1; };
  h.mtu = [] { return BLE_ATT_MTU_DEFAULT; };
  h.address = [](uint8_t*) { return false; };
#endif
  return h;
}

kivo_combo_host_t host() {
  std::lock_guard<std::mutex> g(svc().hooks_lock);
  // The hooks are copied out under hooks_lock and called after the lock is released, so a hook may
  // itself go through host(). When no start hook is set, the defaults are put in first.
  if (!svc().host.start) svc().host = default_host();
  return svc().host;
}

const char* status_name(bt_status_t s) {
  static constexpr const char* k_names[] = {"BT_DISABLE", "BT_TOIDLE",    "BT_IDLE",       "BT_TOADV",
                                            "BT_ADV",     "BT_CONNECTED", "BT_DISCONNECT", "BT_TOTEST"};
  const int i = static_cast<int>(s);
  // Any value outside the eight names reads as "?".
  return i >= 0 && i < 8 ? k_names[i] : "?";
}

void read_mtu() {
  // For example, an ATT_MTU of 517 gives 514 usable bytes.
  const int mtu = static_cast<int>(host().mtu()) - 3;
  KIVO_LOGI("Getting mtu is %d\n", mtu);
  kivo_bt_mtu_set(mtu);
}

// The BLE address from the host MAC. True when the MAC is known.
bool derive_mac() {
  uint8_t mac[6] = {};
  (void)product_get_host_mac(mac);
  static constexpr uint8_t k_zero[6] = {};
  // The return value of product_get_host_mac is ignored; an all-zero MAC is taken as not yet known
  // and leaves the record unchanged.
  if (std::memcmp(mac, k_zero, 6) == 0) return false;
  char text[13];
  // Twelve lowercase hex digits plus the terminator fill the 13-byte field exactly.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  {
    std::lock_guard<std::mutex> g(svc().info.lock);
    std::memcpy(svc().info.bleMac, mac, 6);
    std::memcpy(svc().info.bleMacStr, text, sizeof text);
  }
  KIVO_LOGI("blutooth mac is %s\n", text);
  return true;
}

// Removes the key store file; the outcome as the log line's tail.
std::string remove_keystore(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return ", reset ok";
  return ", reset failed with result = " + std::to_string(-errno);
}

// The key store of the stack: one file per controller address (display
// order). The service needs no pairing (the stack refuses it), so the file
// never holds keys; it is made so that the stack's persistent state has its
// documented place, and removed first when a reset was asked for.
void open_keystore(const uint8_t addr[6]) {
  char name[64];
  std::snprintf(name, sizeof name, "/ble_keys_%02X-%02X-%02X-%02X-%02X-%02X.tlv", addr[0], addr[1], addr[2], addr[3],
                addr[4], addr[5]);
  const std::string path = std::string(kivo_path(KIVO_PATH_BLE_KEY_DIR)) + name;
  {
    std::lock_guard<std::mutex> g(svc().info.lock);
    svc().info.keystore_path = path;
  }
  std::string line = "TLV path: " + path;
  // exchange clears the request, so the file is removed at most once per request.
  if (svc().info.keystore_reset.exchange(false)) line += remove_keystore(path);
  KIVO_LOGI("%s\n", line.c_str());
  // O_CREAT without O_TRUNC means an existing file is kept as it is.
  kivo_fd_t fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) KIVO_LOGW("key store %s could not be opened: %s\n", path.c_str(), std::strerror(errno));
}

// The receive list's entries: a mark byte, then the written bytes.
constexpr char k_rx_write = 'W';
constexpr char k_rx_new_link = 'L';

// Appends an entry and wakes the receive thread. 0 or -1.
int rx_put(char mark, const uint8_t* data, size_t len) {
  std::string entry(1, mark);
  if (data != nullptr) entry.append(reinterpret_cast<const char*>(data), len);
  // When the insert fails, the thread is not woken.
  if (insertQueMsgLengToList(&svc().rx_list, entry.data(), static_cast<int>(entry.size())) != 0) return -1;
  {
    std::lock_guard<std::mutex> g(svc().rx_ctl.lock);
    // Set under the same lock the thread waits with, so a wake between its check and its wait is
    // not lost; the notify follows once the lock is released.
    svc().rx_pending = true;
  }
  svc().rx_ctl.cv.notify_all();
  return 0;
}

void on_ready() {
  uint8_t addr[6] = {};
  // The key store is named only when the controller's address is available.
  if (host().address(addr)) {
    KIVO_LOGI("bt  mac hex:'\n");
    KIVO_LOGI("%02x %02x %02x %02x %02x %02x\n", addr[0], addr[1], addr[2], addr[3], addr[4], addr[5]);
    open_keystore(addr);
  }
  (void)derive_mac();
  // The advertised MAC comes from the host MAC, not the controller address, and
  // kivo_bt_advertise_on derives it again if it is still unknown. From this point the status timer
  // acts on advertising requests.
  svc().info.ready.store(true);
  svc().info.not_ready_logged.store(false);
}

// The reset is queued rather than done here, because ble_rx_t belongs to the receive thread; the
// mark keeps the reset in order with the writes around it.
void on_connected(uint16_t conn) {
  // What the last phone left unfinished is dropped before the next write.
  (void)rx_put(k_rx_new_link, nullptr, 0);
  // The handle is stored before link_up is raised, so a sender that finds the link up compares
  // against this connection's handle.
  svc().info.link_handle.store(conn);
  svc().info.link_up.store(true);
  kivo_bt_status_set(BT_CONNECTED);
  kivo_bt_conHandle_set(conn);
  read_mtu();
}

void on_disconnected(uint16_t conn, uint8_t reason) {
  KIVO_LOGI("connection %d closed, reason 0x%02x\n", conn, reason);
  // Lowered before the queue is cleared, so the send timer refuses any text it takes in between.
  svc().info.link_up.store(false);
  // Replies still queued are for the phone that left: they would be lost
  // at their turn anyway, and must not reach the next one.
  const int dropped = getTheQueMsgNodeNumInList(&svc().send_list);
  (void)clearQueueMsgList(&svc().send_list);
  if (dropped > 0) KIVO_LOGW("bluetooth is disconnect now! %d queued texts dropped\n", dropped);
  kivo_bt_status_set(BT_DISCONNECT);
}

uint8_t on_write(uint16_t handle, const uint8_t* data, size_t len) {
  if (handle == BLE_HANDLE_FD03) {
    // The written text may carry credentials: only its size is logged.
    KIVO_LOGI("\nWrite: transaction mode %u, offset %u, data (%zu bytes)\n", 0u, 0u, len);
    if (len == 0) return 0;
    // Checked before queueing, so a phone that writes faster than the thread drains gets an ATT
    // error instead of growing the list.
    if (getTheQueMsgNodeNumInList(&svc().rx_list) >= KIVO_BT_RX_LIST_MAX) {
      KIVO_LOGW("BLE receive list full, write refused\n");
      return 0x11;  // insufficient resources
    }
    if (rx_put(k_rx_write, data, len) != 0) return 0x11;
    // The MTU is read again on each write, since the phone may exchange it after connecting.
    read_mtu();
    return 0;
  }
  if (handle == BLE_HANDLE_FD04_CCC) {
    // Notifications count as on only for value 0x0001, meaning first byte 1 and a second byte of 0
    // when one is sent: 01 00 and 01 are on, while 02 00 is not. Turning notifications off changes
    // no state, and writes to other handles are accepted and ignored.
    const bool on = len >= 1 && data[0] == 1 && (len < 2 || data[1] == 0);
    if (on) {
      const uint16_t conn = svc().info.link_handle.load();
      kivo_bt_conHandle_set(conn);
      kivo_bt_status_set(BT_CONNECTED);
      KIVO_LOGI("con_handle is %d\n", conn);
    }
    read_mtu();
    return 0;
  }
  return 0;
}

void on_read(uint16_t handle, std::vector<uint8_t>* value) {
  if (value == nullptr) return;
  // Every handle reads empty except FD06, which returns the product hid text.
  value->clear();
  if (handle != BLE_HANDLE_FD06) return;
  const std::string hid = product_get_hid();
  KIVO_LOGI("===========read 0xFD06==========\n");
  KIVO_LOGI("hid : %s\n", hid.c_str());
  value->assign(hid.begin(), hid.end());
}

// Hands one whole text to the pipeline as a request from the BLE connection.
void kivo_ble_data_enqueue(const std::string& text) {
  // req.data and req.sockinfo point at locals of this function, so they are valid only until it
  // returns.
  dev_socket_t sock;
  std::memset(&sock, 0, sizeof sock);
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_BLE;
  request_type_t req;
  std::memset(&req, 0, sizeof req);
  req.data_type = DATA_TYPE_NEED_PARSE;
  std::vector<char> data(text.begin(), text.end());
  data.push_back('\0');
  req.data = data.data();
  req.size = static_cast<uint32_t>(text.size());
  req.sockinfo = &sock;
  // The ctx copy is freed here only when the hand-off fails.
  req.ctx = strdup(product_get_mac_str().c_str());
  req.ctx_kind = REQUEST_CTX_HOME_MAC;
  std::function<int(request_type*)> sink;
  {
    std::lock_guard<std::mutex> g(svc().hooks_lock);
    sink = svc().sink;
  }
  // A sink set for tests takes the place of the pipeline queue.
  const int rc = sink ? sink(&req) : kivo_request_queue_send(&req);
  if (rc != 0) {
    KIVO_LOGW("kivo_request_queue_send is fail!\n");
    std::free(req.ctx);
  }
}

// The receive thread: woken by each write, takes the writes in arrival
// order through assembly and sorting.
void* ble_rx_data_handle(void*) noexcept {
  combo_service_t& s = svc();
  std::unique_lock<std::mutex> lk(s.rx_ctl.lock);
  while (!s.rx_ctl.stopping) {
    if (!s.rx_pending) {
      // The loop re-checks stopping after the wait, since the wake may have come from a stop
      // instead of a write.
      s.rx_ctl.cv.wait(lk, [&s] { return s.rx_ctl.stopping || s.rx_pending; });
      continue;
    }
    // Cleared before the drain, so a write queued during the drain sets the flag again and brings
    // another pass.
    s.rx_pending = false;
    // The lock is released while draining, so rx_put on the Bluetooth thread never waits for a
    // feed.
    lk.unlock();
    std::string write;
    while (getTheQueMsgNodeNumInList(&s.rx_list) > 0 && getTheQueMsgInListString(&s.rx_list, &write) == 0) {
      if (write.empty()) continue;
      if (write[0] == k_rx_new_link) {
        s.rx.reset();
        continue;
      }
      std::vector<std::string> requests;
      // The mark byte is skipped; what follows is the written bytes.
      s.rx.feed(reinterpret_cast<const uint8_t*>(write.data()) + 1, write.size() - 1, &requests);
      for (const std::string& r : requests) {
        KIVO_LOGI("BLE request of %zu bytes: %s\n", r.size(), kivo_mask_payload(r).c_str());
        kivo_ble_data_enqueue(r);
      }
    }
    lk.lock();
  }
  s.rx_ctl.leave(lk);
  return nullptr;
}

// Every 500 ms: the oldest queued text goes out.
void ble_send_timer_cb(void*) {
  // One text goes out per tick: a reply cut into five chunks takes five ticks.
  if (getTheQueMsgNodeNumInList(&svc().send_list) <= 0) return;
  std::string text;
  if (getTheQueMsgInListString(&svc().send_list, &text) != 0) return;
  KIVO_LOGI("will send data : %s\n", kivo_mask_payload(text).c_str());
  // The text is already off the list, so a refused send loses it.
  const int ret = bt_data_send(svc().info.link_handle.load(), text.data(), text.size());
  KIVO_LOGI("ret is %d\n", ret);
}

// Every second: act on a requested advertising change.
void ble_status_timer_cb(void*) {
  if (!svc().info.ready.load()) {
    if (!svc().info.not_ready_logged.exchange(true)) KIVO_LOGI("bluetooth isn't ready!!!!!!\n");
    return;
  }
  switch (kivo_bt_status_get()) {
    // A failed start leaves BT_TOADV in place, so it is tried again on the next tick.
    case BT_TOADV:
      (void)kivo_bt_advertise_on(1);
      break;
    // Test mode advertises with is_normal 0, which the scan response builder receives as its test
    // flag.
    case BT_TOTEST:
      (void)kivo_bt_advertise_on(0);
      break;
    case BT_TOIDLE:
      (void)kivo_bt_advertise_off();
      break;
    default:
      break;
  }
}

}  // namespace

// ---- operations ---------------------------------------------------------------------

void kivo_bt_status_set(bt_status_t status) {
  KIVO_LOGI("----------------bluetooth change to %s\n", status_name(status));
  if (status != BT_CONNECTED) svc().info.bt_connect_handle.store(0);
  svc().info.bt_status.store(status);
}

bt_status_t kivo_bt_status_get() { return svc().info.bt_status.load(); }

void kivo_bt_conHandle_set(uint16_t handle) { svc().info.bt_connect_handle.store(handle); }
uint16_t kivo_bt_conHandle_get() { return svc().info.bt_connect_handle.load(); }

void kivo_bt_mtu_set(int mtu) { svc().info.mtu.store(mtu); }
int kivo_bt_mtu_get() { return svc().info.mtu.load(); }

std::string kivo_bt_mac_get() {
  std::lock_guard<std::mutex> g(svc().info.lock);
  return svc().info.bleMacStr;
}

void kivo_wifi_ssid_set(const char* ssid) {
  std::lock_guard<std::mutex> g(svc().info.lock);
  std::snprintf(svc().info.ssid, sizeof svc().info.ssid, "%s", ssid ? ssid : "");
}

void kivo_wifi_psw_set(const char* psw) {
  std::lock_guard<std::mutex> g(svc().info.lock);
  std::snprintf(svc().info.password, sizeof svc().info.password, "%s", psw ? psw : "");
}

std::string kivo_wifi_ssid_get() {
  std::lock_guard<std::mutex> g(svc().info.lock);
  return svc().info.ssid;
}

int kivo_bt_advertise_on(int is_normal) {
  std::string mac_str = kivo_bt_mac_get();
  if (mac_str.empty()) {
    if (!derive_mac()) {
      // Tried again at the next status turn, a second later.
      KIVO_LOGI("hostMac is empty,retry!\n");
      return -1;
    }
    mac_str = kivo_bt_mac_get();
  }
  uint8_t mac[6];
  {
    std::lock_guard<std::mutex> g(svc().info.lock);
    std::memcpy(mac, svc().info.bleMac, 6);
  }
  uint8_t adv[BLE_ADV_DATA_LEN];
  uint8_t rsp[BLE_SCAN_RSP_LEN];
  // Advertising is always started connectable, in both modes.
  if (ble_adv_data_build(mac, adv) != 0 || ble_scan_rsp_build(mac_str.c_str(), is_normal == 0, rsp) != 0) return -1;
  if (host().adv_start(adv, sizeof adv, rsp, sizeof rsp, true) != 0) {
    KIVO_LOGW("advertising could not start\n");
    return -1;
  }
  kivo_bt_status_set(BT_ADV);
  return 0;
}

int kivo_bt_advertise_off() {
  const int rc = host().adv_stop();
  if (rc != 0) KIVO_LOGW("advertising could not stop\n");
  // The status becomes BT_IDLE whether or not the host stopped advertising, so the timer does not
  // ask again.
  kivo_bt_status_set(BT_IDLE);
  return rc == 0 ? 0 : -1;
}

int kivo_bt_data_send(const char* data, size_t len) {
  std::vector<std::string> texts;
  if (ble_send_prepare(data, len, kivo_bt_mtu_get(), KIVO_BT_SEND_WHOLE_MAX, KIVO_BT_SEND_TEXT_MAX, &texts) != 0)
    return -1;
  // All texts of a reply must fit the list together, so a reply is never queued in part for lack
  // of room.
  if (getTheQueMsgNodeNumInList(&svc().send_list) + static_cast<int>(texts.size()) > KIVO_BT_SEND_LIST_MAX) {
    KIVO_LOGW("BLE send list full, reply of %zu bytes dropped\n", len);
    return -1;
  }
  for (const std::string& t : texts)
    if (insertQueMsgLengToList(&svc().send_list, t.data(), static_cast<int>(t.size())) != 0) return -1;
  return 0;
}

int bt_data_send(uint16_t handle, const char* data, size_t len) {
  // A text queued for a link that has since closed, or for another handle, is refused.
  if (!svc().info.link_up.load() || handle != svc().info.link_handle.load()) {
    KIVO_LOGW("bluetooth is disconnect now!\n");
    return -1;
  }
  if (data == nullptr || len == 0) return -1;
  // The host also refuses when notifications are off or the text is longer than ATT_MTU-3.
  return host().notify(reinterpret_cast<const uint8_t*>(data), len);
}

// ---- start ----------------------------------------------------------------------------

ble_host_callbacks_t kivo_combo_callbacks() {
  ble_host_callbacks_t cb;
  cb.ready = on_ready;
  cb.connected = on_connected;
  cb.disconnected = on_disconnected;
  cb.write = on_write;
  cb.read = on_read;
  return cb;
}

int kivo_combo_server() {
  combo_service_t& s = svc();
  (void)queueMsgListInit(&s.rx_list);
  (void)queueMsgListInit(&s.send_list);
  // The order is the lists, then the receive thread, then the timers, and only then the host,
  // whose callbacks feed the lists.
  if (s.rx_ctl.start(ble_rx_data_handle, nullptr, "ble_rx_data_handle") != 0) {
    KIVO_LOGW("BLE receive thread could not start\n");
    return -1;
  }
  s.send_timer = kivo_timer_create("ble_send", ble_send_timer_cb, KIVO_BT_SEND_PERIOD_MS, nullptr, 1);
  s.status_timer = kivo_timer_create("ble_status", ble_status_timer_cb, KIVO_BT_STATUS_PERIOD_MS, nullptr, 1);
  if (s.send_timer < 0 || s.status_timer < 0) {
    KIVO_LOGW("BLE timers could not be created\n");
    return -1;
  }
  if (host().start(kivo_path(KIVO_PATH_TTY_BLE), kivo_combo_callbacks()) != 0) {
    // A board without a working controller runs on without Bluetooth.
    KIVO_LOGW("create kivo_combo_thread thread failed!!!\n");
    return 0;
  }
  KIVO_LOGI("create kivo_combo_thread thread success,pid is [%ld]\n", static_cast<long>(::getpid()));
  return 0;
}

void kivo_bt_keystore_reset_request() {
  std::string path;
  {
    std::lock_guard<std::mutex> g(svc().info.lock);
    path = svc().info.keystore_path;
  }
  // With no path yet, the removal is deferred to open_keystore when the controller comes up.
  if (path.empty()) {
    svc().info.keystore_reset.store(true);
    return;
  }
  KIVO_LOGI("TLV path: %s%s\n", path.c_str(), remove_keystore(path).c_str());
}

void kivo_combo_host_set_for_test(const kivo_combo_host_t& h) {
  std::lock_guard<std::mutex> g(svc().hooks_lock);
  // A host without a start hook brings back the defaults.
  svc().host = h.start ? h : default_host();
}

void kivo_combo_request_sink_set_for_test(std::function<int(request_type*)> sink) {
  std::lock_guard<std::mutex> g(svc().hooks_lock);
  svc().sink = std::move(sink);
}

void kivo_combo_stop_for_test() {
  combo_service_t& s = svc();
  // The receive thread is stopped before rx and the lists it uses are reset; the host itself is
  // left running.
  s.rx_ctl.stop();
  if (s.send_timer >= 0) (void)kivo_timer_delete(&s.send_timer);
  if (s.status_timer >= 0) (void)kivo_timer_delete(&s.status_timer);
  (void)clearQueueMsgList(&s.rx_list);
  (void)clearQueueMsgList(&s.send_list);
  s.rx = ble_rx_t();
  s.rx_pending = false;
  combo_info_t& i = s.info;
  {
    std::lock_guard<std::mutex> g(i.lock);
    std::memset(i.bleMac, 0, sizeof i.bleMac);
    std::memset(i.bleMacStr, 0, sizeof i.bleMacStr);
    i.keystore_path.clear();
  }
  i.mtu.store(BLE_ATT_MTU_DEFAULT - 3);
  i.bt_status.store(BT_DISABLE);
  i.bt_connect_handle.store(0);
  i.link_up.store(false);
  i.link_handle.store(0);
  i.ready.store(false);
  i.not_ready_logged.store(false);
}
