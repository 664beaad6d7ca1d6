// The Bluetooth thread: controller bring-up, HCI flow control, the LE link
// and the ATT server.
#include "ble/ble_host.h"
#include "ble/ble_bytes.h"

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ble/ble_att_server.h"
#include "ble/ble_fixed_channels.h"
#include "ble/ble_gatt_db.h"
#include "ble/ble_h4.h"
#include "ble/ble_hci.h"
#include "ble/ble_l2cap.h"
#include "ble/ble_uart.h"
#include "runtime/kivo_log.h"

namespace {

constexpr int k_write_timeout_ms = 1000;
// Masked connection handles never exceed 0x0FFF, so this value cannot match a real link.
constexpr uint16_t k_no_conn = 0xFFFF;
// HCI reason codes: the first two go out in Disconnect commands; the last is reported to the
// disconnected callback when the link is lost without an event.
constexpr uint8_t k_reason_user_terminated = 0x13;
constexpr uint8_t k_reason_low_resources = 0x14;
constexpr uint8_t k_reason_local_host = 0x16;

using bytes_t = std::vector<uint8_t>;


// Prints the bytes in the order given, so callers pass display order; 17 characters plus the
// terminator fit in s.
std::string addr_text(const uint8_t a[6]) {
  char s[18];
  std::snprintf(s, sizeof(s), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4], a[5]);
  return s;
}

// A request from another thread.
struct request_t {
  // What a and b hold depends on the kind; connectable matters only for ADV_START.
  enum kind_t { ADV_START, ADV_STOP, NOTIFY, DISCONNECT } kind;
  bytes_t a;  // advertising data / notification value
  bytes_t b;  // scan response
  bool connectable = true;
};

// All controller state is touched only on the Bluetooth thread; other threads reach it through
// post(), the atomics and address().
class host_t {
 public:
  host_t(std::string path, ble_host_callbacks_t cb);
  int start();
  void stop();
  void post(request_t req);
  // Replays a controller's byte stream with the line replaced by `sink`
  // (no thread, no descriptors): the fuzz target's way in.
  void replay(const std::function<void(const bytes_t&)>& sink, const uint8_t* data, size_t len, size_t read_max);

  // Read from any thread.
  std::atomic<uint16_t> mtu{BLE_ATT_MTU_DEFAULT};
  // Written by the Bluetooth thread and read by the API functions without taking any host lock.
  std::atomic<bool> connected{false};
  std::atomic<bool> notify_on{false};
  // Returns false until became_ready has chosen the local address.
  bool address(uint8_t out[6]) {
    std::lock_guard<std::mutex> lock(addr_mutex_);
    if (!addr_known_) return false;
    std::memcpy(out, addr_, 6);
    return true;
  }

 private:
  void run();
  bool open_uart();
  void close_uart(const char* why);
  void arm_timer(int ms);
  void on_timer();
  void on_uart();
  void on_requests();
  void handle(const request_t& r);
  void on_packet(uint8_t type, const uint8_t* p, size_t len);
  void on_event(const uint8_t* p, size_t len);
  void on_command_done(uint16_t opcode, uint8_t status, const uint8_t* ret, size_t ret_len, bool complete);
  void on_frame(uint16_t handle, uint16_t cid, const uint8_t* payload, size_t len);
  void on_connection(const ble_hci_event_t& ev);
  void on_disconnection(const ble_hci_event_t& ev);

  // Bring-up.
  void bring_up();
  void bring_up_next(uint16_t done);
  void became_ready();
  void set_address(const uint8_t display[6]);

  // Output.
  void command(uint16_t opcode, const bytes_t& params = {});
  void pump_commands();
  void send_frame(uint16_t cid, const uint8_t* payload, size_t len);
  void pump_acl();
  bool write_uart(const bytes_t& bytes);
  // During replay there is no UART, but the sink counts as a working line.
  bool line_up() const { return uart_.valid() || sink_ != nullptr; }
  void queue_advertising();
  void drop_connection();
  void lose_connection();

  std::string path_;
  ble_host_callbacks_t cb_;
  // Non-null only inside replay(); write_uart then hands every packet to it.
  const std::function<void(const bytes_t&)>* sink_ = nullptr;  // replay only
  kivo_fd_t uart_, epoll_, wake_, timer_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::mutex req_mutex_;
  std::deque<request_t> requests_;

  std::mutex addr_mutex_;
  uint8_t addr_[6] = {};
  bool addr_known_ = false;

  // Bluetooth-thread state.
  ble_h4_parser_t h4_;
  ble_l2cap_reassembler_t l2cap_;
  ble_hci_flow_t flow_;
  ble_gatt_db_t db_{};
  ble_att_server_t att_;
  ble_att_conn_t conn_;
  // At most one LE link is served; k_no_conn while there is none.
  uint16_t conn_handle_ = k_no_conn;
  bool up_ = false;              // bring-up finished
  // Before up_, pump_commands lets out only this opcode and the random-address command.
  uint16_t awaiting_ = 0;        // bring-up command in flight (0: none)
  // If the timer fires while this is above zero, the controller is treated as stuck and restarted.
  int commands_in_flight_ = 0;   // commands sent and not yet answered
  std::deque<bytes_t> cmd_queue_;  // H4 command packets (after the bring-up)
  // Pairs of connection handle and H4 ACL packet, waiting for controller buffer credits.
  std::deque<std::pair<uint16_t, bytes_t>> acl_queue_;
  // Largest ACL payload per packet, replaced by the buffer-size reads during bring-up.
  size_t acl_max_ = 27;
  // Most significant byte first, reversed from the wire order.
  uint8_t bd_addr_[6] = {};      // display order
  uint8_t static_addr_[6] = {};  // display order
  bool static_known_ = false;
  // The advertising last asked for, set up again after a controller restart.
  bool adv_wanted_ = false;
  bool adv_on_ = false;  // advertising enabled on the controller
  // The last ADV_START request, replayed by queue_advertising after every bring-up.
  request_t adv_{request_t::ADV_START, {}, {}, true};
};

// The H4 parser hands complete packets to on_packet, and the reassembler hands complete L2CAP
// frames to on_frame.
host_t::host_t(std::string path, ble_host_callbacks_t cb)
    : path_(std::move(path)),
      cb_(std::move(cb)),
      h4_([this](uint8_t type, const uint8_t* p, size_t len) { on_packet(type, p, len); }),
      l2cap_([this](uint16_t h, uint16_t cid, const uint8_t* p, size_t len) { on_frame(h, cid, p, len); }, 1,
             BLE_ATT_MTU_MAX) {
  att_.db = &db_;
  att_.read = [this](uint16_t handle, bytes_t* value) {
    if (cb_.read) cb_.read(handle, value);
  };
  // Refreshes notify_on from bit 0 of the connection's CCC value before passing the write on;
  // without a write callback the write is answered with 0.
  att_.write = [this](uint16_t handle, const uint8_t* data, size_t len) -> uint8_t {
    notify_on.store((conn_.fd04_ccc & 0x0001) != 0);
    return cb_.write ? cb_.write(handle, data, len) : 0;
  };
}

// The thread starts only after the GATT database, the UART and all loop descriptors are ready; any
// failure returns -1 with no thread running.
int host_t::start() {
  if (ble_gatt_db_build(&db_) != 0) {
    KIVO_LOGE("GATT database could not be built\n");
    return -1;
  }
  KIVO_LOGI("H4 device: %s\n", path_.c_str());
  if (!open_uart()) return -1;
  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  if (!epoll_.valid() || !wake_.valid() || !timer_.valid()) {
    KIVO_LOGE("Bluetooth loop descriptors: %s\n", std::strerror(errno));
    return -1;
  }
  // Each descriptor is registered with its own fd as the key, which run() compares to dispatch.
  for (int fd : {wake_.get(), timer_.get(), uart_.get()}) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return -1;
  }
  thread_ = std::thread([this] { run(); });
  return 0;
}

// The eventfd write wakes epoll_wait so the loop sees stopping_ before the join.
void host_t::stop() {
  stopping_.store(true);
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof(one)) < 0) KIVO_LOGW("Bluetooth thread wake failed\n");
  if (thread_.joinable()) thread_.join();
}

// The wake is written after the lock is released; on_requests takes the whole queue at once.
void host_t::post(request_t req) {
  {
    std::lock_guard<std::mutex> lock(req_mutex_);
    requests_.push_back(std::move(req));
  }
  const uint64_t one = 1;
  if (::write(wake_.get(), &one, sizeof(one)) < 0) KIVO_LOGW("Bluetooth thread wake failed\n");
}

bool host_t::open_uart() {
  uart_ = ble_uart_open(path_.c_str());
  // Bytes left from the previous line must not be glued to the new stream.
  h4_.reset();
  return uart_.valid();
}

// The UART leaves epoll before its descriptor closes; the link is reported lost and on_timer
// retries the open after BLE_HOST_REOPEN_MS.
void host_t::close_uart(const char* why) {
  KIVO_LOGW("controller line %s %s; reopening\n", path_.c_str(), why);
  if (uart_.valid()) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, uart_.get(), nullptr);
  uart_.reset();
  lose_connection();
  up_ = false;
  awaiting_ = 0;
  arm_timer(BLE_HOST_REOPEN_MS);
}

// One-shot timer (no interval); 1500 ms becomes 1 s plus 500000000 ns, and 0 ms disarms it.
void host_t::arm_timer(int ms) {
  itimerspec its{};
  its.it_value.tv_sec = ms / 1000;
  its.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  ::timerfd_settime(timer_.get(), 0, &its, nullptr);
}

void host_t::run() {
  pthread_setname_np(pthread_self(), "Bluetooth");
  bring_up();
  epoll_event evs[4];
  while (!stopping_.load()) {
    // Blocks without a time-out: only the eventfd, the timer and the UART wake it.
    const int n = ::epoll_wait(epoll_.get(), evs, 4, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      KIVO_LOGE("Bluetooth loop: %s\n", std::strerror(errno));
      break;
    }
    for (int i = 0; i < n && !stopping_.load(); ++i) {
      const int fd = evs[i].data.fd;
      if (fd == wake_.get()) {
        uint64_t v;
        // Both descriptors are non-blocking; draining them stops level-triggered epoll from
        // reporting them again.
        while (::read(fd, &v, sizeof(v)) > 0) {
        }
        on_requests();
      } else if (fd == timer_.get()) {
        uint64_t v;
        while (::read(fd, &v, sizeof(v)) > 0) {
        }
        on_timer();
      } else if (uart_.valid() && fd == uart_.get()) {
        if (evs[i].events & EPOLLIN) on_uart();
        else if (evs[i].events & (EPOLLHUP | EPOLLERR)) close_uart("hung up");
      }
    }
  }
  // Leave the controller idle: a reset ends the link and the advertising.
  if (uart_.valid()) {
    // The reset is written directly, not queued, since the loop that would pump the queue has
    // ended.
    bytes_t reset;
    if (ble_h4_command(BLE_HCI_OP_RESET, nullptr, 0, &reset) == 0) write_uart(reset);
  }
}

// With the line closed, the timer means retry the open; with it open, it means a command went
// unanswered for BLE_HOST_COMMAND_TIMEOUT_MS.
void host_t::on_timer() {
  if (!uart_.valid()) {
    if (!open_uart()) {
      arm_timer(BLE_HOST_REOPEN_MS);
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = uart_.get();
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, uart_.get(), &ev);
    bring_up();
    return;
  }
  // A bring-up refusal also sets commands_in_flight_ to 1, so the restart happens here too.
  if (commands_in_flight_ > 0) {
    KIVO_LOGW("controller did not answer a command in %d ms: restarting it\n", BLE_HOST_COMMAND_TIMEOUT_MS);
    bring_up();
  }
}

// Reads until the non-blocking descriptor reports EAGAIN; each chunk may trigger handlers that
// write and close the line.
void host_t::on_uart() {
  uint8_t buf[1024];
  for (;;) {
    const ssize_t n = ::read(uart_.get(), buf, sizeof(buf));
    if (n > 0) {
      h4_.feed(buf, static_cast<size_t>(n));
      if (!line_up()) return;  // closed while handling
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // A read of 0 bytes is end of file: the device went away.
    close_uart(n == 0 ? "closed" : "failed");
    return;
  }
}

// Swapping the queue out means handlers run without req_mutex_, and requests posted meanwhile wait
// for the next wake.
void host_t::on_requests() {
  std::deque<request_t> reqs;
  {
    std::lock_guard<std::mutex> lock(req_mutex_);
    reqs.swap(requests_);
  }
  for (const request_t& r : reqs) handle(r);
}

void host_t::handle(const request_t& r) {
  switch (r.kind) {
    case request_t::ADV_START:
      // Remembered even while the controller is down; became_ready queues it once bring-up ends.
      adv_wanted_ = true;
      adv_ = r;
      if (up_) queue_advertising();
      break;
    case request_t::ADV_STOP:
      adv_wanted_ = false;
      // A disable is sent only if advertising is on the controller; otherwise only the wish is
      // cleared.
      if (up_ && adv_on_) command(BLE_HCI_OP_LE_SET_ADV_ENABLE, {0x00});
      adv_on_ = false;
      break;
    case request_t::NOTIFY: {
      bytes_t pdu;
      // ble_att_notify is expected to refuse when the peer has not subscribed, so both cases are
      // logged as one.
      if (conn_handle_ == k_no_conn || ble_att_notify(conn_, r.a.data(), r.a.size(), &pdu) != 0) {
        KIVO_LOGW("notification of %zu bytes dropped: not connected or not subscribed\n", r.a.size());
        break;
      }
      send_frame(BLE_L2CAP_CID_ATT, pdu.data(), pdu.size());
      break;
    }
    case request_t::DISCONNECT:
      // The link is cleared only when the Disconnection Complete event arrives.
      if (conn_handle_ != k_no_conn && up_)
        command(BLE_HCI_OP_DISCONNECT, {static_cast<uint8_t>(conn_handle_ & 0xFF), static_cast<uint8_t>(conn_handle_ >> 8),
                               k_reason_user_terminated});
      break;
  }
}

// ----------------------------------------------------------- bring-up ---

void host_t::bring_up() {
  // Every restart first reports any live link as lost, then wipes queues and flow state so nothing
  // from the old session reaches the reset controller.
  lose_connection();
  up_ = false;
  // A fresh flow allows one command and no ACL packets until a buffer size is read.
  flow_ = ble_hci_flow_t{};
  cmd_queue_.clear();
  acl_queue_.clear();
  commands_in_flight_ = 0;
  static_known_ = false;
  adv_on_ = false;
  awaiting_ = 0;
  bring_up_next(0);
}

// Sends the bring-up command after `done` (0: the first).
void host_t::bring_up_next(uint16_t done) {
  // Order of the bring-up; the reset must come first, and the LE buffer read is last, ending the
  // sequence.
  static constexpr uint16_t k_steps[] = {
      BLE_HCI_OP_RESET,           BLE_HCI_OP_SET_EVENT_MASK,      BLE_HCI_OP_LE_SET_EVENT_MASK,
      BLE_HCI_OP_READ_BD_ADDR,    BLE_HCI_OP_READ_LOCAL_VERSION,  BLE_HCI_OP_READ_LOCAL_NAME,
      BLE_HCI_OP_VENDOR_STATIC_ADDRESS, BLE_HCI_OP_LE_READ_BUFFER_SIZE};
  const uint16_t* end = k_steps + sizeof(k_steps) / sizeof(k_steps[0]);
  // With done set, the next step is the one after it; an opcode not in the table leaves it at end.
  const uint16_t* it = done == 0 ? k_steps : std::find(k_steps, end, done);
  if (done != 0 && it != end) ++it;
  // The BR/EDR buffer read is only a fallback for the LE read and always ends the sequence.
  if (done == BLE_HCI_OP_READ_BUFFER_SIZE) it = end;
  if (it == end) {
    became_ready();
    return;
  }
  // Set before command() so pump_commands lets this step out while up_ is false.
  awaiting_ = *it;
  bytes_t params;
  if (*it == BLE_HCI_OP_SET_EVENT_MASK) {
    // Disconnection Complete (bit 4), Hardware Error (15), LE Meta (61).
    const uint64_t mask = (1ULL << 4) | (1ULL << 15) | (1ULL << 61);
    for (int i = 0; i < 8; ++i) params.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  } else if (*it == BLE_HCI_OP_LE_SET_EVENT_MASK) {
    // LE Connection Complete (bit 0), Connection Update Complete (2),
    // Enhanced Connection Complete (9).
    const uint64_t mask = (1ULL << 0) | (1ULL << 2) | (1ULL << 9);
    for (int i = 0; i < 8; ++i) params.push_back(static_cast<uint8_t>(mask >> (8 * i)));
  }
  command(*it, params);
}

void host_t::set_address(const uint8_t display[6]) {
  std::lock_guard<std::mutex> lock(addr_mutex_);
  std::memcpy(addr_, display, 6);
  addr_known_ = true;
}

void host_t::became_ready() {
  awaiting_ = 0;
  static const uint8_t k_zero[6] = {};
  static const uint8_t k_fixed_random[6] = {0xC1, 0x01, 0x01, 0x01, 0x01, 0x01};
  // The random address: the controller's static address when it has one;
  // without a public address either, a fixed static random address.
  const uint8_t* random = nullptr;
  if (static_known_) random = static_addr_;
  else if (std::memcmp(bd_addr_, k_zero, 6) == 0) random = k_fixed_random;
  if (random != nullptr) {
    bytes_t p(random, random + 6);
    // The controller takes the address little-endian, the reverse of the display order kept here.
    std::reverse(p.begin(), p.end());
    command(BLE_HCI_OP_LE_SET_RANDOM_ADDRESS, p);
  }
  // The public address is reported when it is nonzero; otherwise the random address chosen above.
  const uint8_t* local = std::memcmp(bd_addr_, k_zero, 6) != 0 ? bd_addr_ : random;
  set_address(local);
  // up_ is set before the pump so commands queued during bring-up, and the advertising queued
  // next, can go out.
  up_ = true;
  KIVO_LOGI("Bluetooth controller up and running on %s (ACL packets of %zu bytes, %u buffers)\n",
            addr_text(local).c_str(), acl_max_, flow_.acl_free());
  pump_commands();
  if (cb_.ready) cb_.ready();
  if (adv_wanted_) queue_advertising();
}

void host_t::on_command_done(uint16_t opcode, uint8_t status, const uint8_t* ret, size_t ret_len, bool complete) {
  // Answers to commands outside the bring-up (advertising, disconnect) are only logged when
  // refused.
  if (opcode != awaiting_) {
    if (status != 0)
      KIVO_LOGW("controller refused command 0x%04x: status 0x%02x\n", opcode, status);
    return;
  }
  // The informational reads and the vendor command may be unknown to a
  // controller; the rest of the bring-up is needed.
  const bool optional = opcode == BLE_HCI_OP_VENDOR_STATIC_ADDRESS || opcode == BLE_HCI_OP_READ_LOCAL_NAME ||
                        opcode == BLE_HCI_OP_READ_LOCAL_VERSION || opcode == BLE_HCI_OP_READ_BD_ADDR;
  if (status != 0 && optional) {
    KIVO_LOGI("controller does not answer command 0x%04x (status 0x%02x)\n", opcode, status);
  } else if (status != 0) {
    // The bring-up needs every other step; a refusal restarts it after the
    // command time-out (a controller that keeps refusing stays down).
    KIVO_LOGE("controller bring-up: command 0x%04x failed with status 0x%02x\n", opcode, status);
    awaiting_ = 0;
    arm_timer(BLE_HOST_COMMAND_TIMEOUT_MS);
    // Leaves the controller down until on_timer fires and calls bring_up again.
    commands_in_flight_ = 1;  // the timer treats the controller as stuck
    return;
  }
  if (status == 0) switch (opcode) {
    case BLE_HCI_OP_READ_BD_ADDR:
      // ret[0] is the status; bytes 1 to 6 hold the address little-endian and are stored reversed
      // into display order.
      if (complete && ret_len >= 7)
        for (int i = 0; i < 6; ++i) bd_addr_[i] = ret[6 - i];
      break;
    case BLE_HCI_OP_READ_LOCAL_VERSION:
      if (complete && ret_len >= 9) {
        KIVO_LOGI("Local version information: HCI Version 0x%04x, HCI Revision 0x%04x, LMP Version 0x%04x, "
                  "LMP Subversion 0x%04x, Manufacturer 0x%04x\n",
                  ret[1], ble_le16(ret + 2), ret[4], ble_le16(ret + 7), ble_le16(ret + 5));
      }
      break;
    case BLE_HCI_OP_READ_LOCAL_NAME:
      if (complete && ret_len >= 2) {
        // The name field holds at most 248 bytes and need not be terminated, so strnlen bounds the
        // print.
        const size_t n = std::min<size_t>(ret_len - 1, 248);
        const char* name = reinterpret_cast<const char*>(ret + 1);
        KIVO_LOGI("Local name: %.*s\n", static_cast<int>(strnlen(name, n)), name);
      }
      break;
    case BLE_HCI_OP_VENDOR_STATIC_ADDRESS:
      // Status, then the address (little-endian); anything else: none.
      if (complete && status == 0 && ret_len >= 7) {
        for (int i = 0; i < 6; ++i) static_addr_[i] = ret[6 - i];
        // An all-zero address counts as no static address.
        static_known_ = std::any_of(static_addr_, static_addr_ + 6, [](uint8_t b) { return b != 0; });
      }
      break;
    case BLE_HCI_OP_LE_READ_BUFFER_SIZE:
      if (complete && ret_len >= 4) {
        const uint16_t len = ble_le16(ret + 1);
        const uint8_t count = ret[3];
        // Zero LE buffers means the LE link shares the BR/EDR buffers, so those are read instead;
        // awaiting_ switches so that answer is accepted, and the return skips advancing.
        if (len == 0 || count == 0) {
          awaiting_ = BLE_HCI_OP_READ_BUFFER_SIZE;
          command(BLE_HCI_OP_READ_BUFFER_SIZE);
          return;
        }
        // Capped at what the H4 layer can carry in one ACL packet.
        acl_max_ = std::min<size_t>(len, BLE_H4_ACL_DATA_MAX);
        flow_.acl_buffers(count);
      }
      break;
    case BLE_HCI_OP_READ_BUFFER_SIZE:
      if (complete && ret_len >= 8) {
        const uint16_t len = ble_le16(ret + 1);
        const uint16_t count = ble_le16(ret + 4);
        // Clamped between 27 and the H4 maximum; a count of 0, a short answer or a Command Status
        // gives one buffer, so sending never stalls for good.
        acl_max_ = std::clamp<size_t>(len, 27, BLE_H4_ACL_DATA_MAX);
        flow_.acl_buffers(count == 0 ? 1 : count);
      } else {
        flow_.acl_buffers(1);
      }
      break;
    default:
      break;
  }
  // Optional steps that failed also advance here.
  bring_up_next(opcode);
}

// ------------------------------------------------------------ events ---

void host_t::on_packet(uint8_t type, const uint8_t* p, size_t len) {
  if (type == BLE_H4_EVENT) {
    on_event(p, len);
  } else if (type == BLE_H4_ACL) {
    // ACL data is dropped unless it has a full header and carries the current link's handle.
    if (len < BLE_H4_ACL_HEADER || conn_handle_ == k_no_conn || (ble_le16(p) & 0x0FFF) != conn_handle_) return;
    l2cap_.feed_acl(p, len);
  }
}

void host_t::on_event(const uint8_t* p, size_t len) {
  ble_hci_event_t ev;
  if (ble_hci_event_decode(p, len, &ev) != 0) {
    KIVO_LOGW("malformed HCI event 0x%02x (%zu bytes) dropped\n", len > 0 ? p[0] : 0, len);
    return;
  }
  switch (ev.kind) {
    case BLE_HCI_COMMAND_COMPLETE:
    case BLE_HCI_COMMAND_STATUS:
      // Credits are taken from every Command Complete or Status, including opcode 0, which only
      // grants credits.
      flow_.command_credits(ev.credits);
      if (ev.opcode != 0) {
        if (commands_in_flight_ > 0) --commands_in_flight_;
        // Nothing is outstanding, so the command time-out is disarmed.
        if (commands_in_flight_ == 0) arm_timer(0);
        on_command_done(ev.opcode, ev.status, ev.ret, ev.ret_len, ev.kind == BLE_HCI_COMMAND_COMPLETE);
      }
      pump_commands();
      break;
    case BLE_HCI_CONNECTION:
      on_connection(ev);
      break;
    case BLE_HCI_DISCONNECTION:
      on_disconnection(ev);
      break;
    case BLE_HCI_COMPLETED_PACKETS:
      // Returns buffer credits per handle, then sends whatever the freed credits allow.
      for (const auto& c : ev.completed) flow_.acl_completed(c.handle, c.count);
      pump_acl();
      break;
    case BLE_HCI_HARDWARE_ERROR:
      KIVO_LOGE("controller hardware error 0x%02x: restarting it\n", ev.status);
      bring_up();
      break;
    case BLE_HCI_OTHER:
      break;
  }
}

void host_t::on_connection(const ble_hci_event_t& ev) {
  if (ev.status != 0) {
    KIVO_LOGW("LE connection failed: status 0x%02x\n", ev.status);
    return;
  }
  // A second link while one is open is refused with low resources; the first one stays.
  if (conn_handle_ != k_no_conn) {
    // One phone at a time.
    command(BLE_HCI_OP_DISCONNECT, {static_cast<uint8_t>(ev.handle & 0xFF), static_cast<uint8_t>(ev.handle >> 8),
                           k_reason_low_resources});
    return;
  }
  uint8_t peer[6];
  // Event addresses arrive little-endian; reversed for the log.
  for (int i = 0; i < 6; ++i) peer[i] = ev.peer[5 - i];
  KIVO_LOGI("hci connect by %u handler (peer %s, role %u)\n", ev.handle, addr_text(peer).c_str(), ev.role);
  conn_handle_ = ev.handle;
  // Connectable advertising stops when a link forms, so queue_advertising must not send a disable
  // next time.
  adv_on_ = false;  // a connection ends connectable advertising
  // A fresh ATT state starts at the default MTU, published at once.
  conn_ = ble_att_conn_t{};
  mtu.store(conn_.mtu);
  notify_on.store(false);
  connected.store(true);
  if (cb_.connected) cb_.connected(ev.handle);
}

void host_t::on_disconnection(const ble_hci_event_t& ev) {
  // Events for other handles, such as a refused second link, leave the current link alone.
  if (ev.status != 0 || ev.handle != conn_handle_) return;
  KIVO_LOGI("connection %u closed, reason 0x%02x\n", ev.handle, ev.reason);
  // Credits come back before the link is cleared, so pump_acl can use them right away.
  flow_.connection_closed(ev.handle);
  drop_connection();
  if (cb_.disconnected) cb_.disconnected(ev.handle, ev.reason);
  pump_acl();
}

// Clears the link without calling the disconnected callback; lose_connection adds that.
void host_t::drop_connection() {
  if (conn_handle_ != k_no_conn) {
    l2cap_.drop_connection(conn_handle_);
    const uint16_t h = conn_handle_;
    // Queued packets for the closed handle are removed so they never take a buffer credit.
    acl_queue_.erase(std::remove_if(acl_queue_.begin(), acl_queue_.end(), [h](const auto& e) { return e.first == h; }),
                     acl_queue_.end());
  }
  conn_handle_ = k_no_conn;
  conn_ = ble_att_conn_t{};
  connected.store(false);
  notify_on.store(false);
  mtu.store(BLE_ATT_MTU_DEFAULT);
}

// The controller went away or restarts: the link is gone without a
// Disconnection Complete.
void host_t::lose_connection() {
  // Saved first because drop_connection resets conn_handle_.
  const uint16_t h = conn_handle_;
  drop_connection();
  if (h != k_no_conn && cb_.disconnected) cb_.disconnected(h, k_reason_local_host);
}

void host_t::on_frame(uint16_t handle, uint16_t cid, const uint8_t* payload, size_t len) {
  if (handle != conn_handle_) return;
  bytes_t rsp;
  switch (cid) {
    case BLE_L2CAP_CID_ATT:
      // Responses go back on the channel the request came in on.
      ble_att_handle(att_, conn_, payload, len, &rsp);
      // Refreshed after each ATT request since an MTU exchange or a CCC write may change these
      // values.
      mtu.store(conn_.mtu);
      notify_on.store((conn_.fd04_ccc & 0x0001) != 0);
      break;
    case BLE_L2CAP_CID_LE_SIGNALING:
      ble_le_signal_answer(payload, len, &rsp);
      break;
    case BLE_L2CAP_CID_SMP:
      ble_smp_answer(payload, len, &rsp);
      break;
    default:
      KIVO_LOGD("L2CAP frame on channel 0x%04x ignored\n", cid);
      return;
  }
  if (!rsp.empty()) send_frame(cid, rsp.data(), rsp.size());
}

// ------------------------------------------------------------ output ---

bool host_t::write_uart(const bytes_t& bytes) {
  if (sink_ != nullptr) {
    (*sink_)(bytes);
    return true;
  }
  if (!uart_.valid()) return false;
  // A failed or timed-out write closes the line; callers then stop sending.
  if (ble_uart_write_all(uart_.get(), bytes.data(), bytes.size(), k_write_timeout_ms) != 0) {
    close_uart("cannot be written");
    return false;
  }
  return true;
}

void host_t::command(uint16_t opcode, const bytes_t& params) {
  bytes_t packet;
  if (ble_h4_command(opcode, params.data(), params.size(), &packet) != 0) return;
  // A reset discards queued commands and gets a credit of 1, so it goes out even when credits ran
  // out.
  if (opcode == BLE_HCI_OP_RESET) {
    // The reset goes out at once and forgets what was waiting: the
    // controller answers it whatever its credits were.
    cmd_queue_.clear();
    flow_.command_credits(1);
  }
  cmd_queue_.push_back(std::move(packet));
  pump_commands();
}

void host_t::pump_commands() {
  while (!cmd_queue_.empty() && flow_.can_send_command() && line_up()) {
    // Before the controller is up only the bring-up command goes out.
    const uint16_t opcode = ble_le16(cmd_queue_.front().data() + 1);
    // Stops at the first blocked command rather than skipping it, so commands keep their order.
    if (!up_ && opcode != awaiting_ && opcode != BLE_HCI_OP_LE_SET_RANDOM_ADDRESS) break;
    bytes_t packet = std::move(cmd_queue_.front());
    cmd_queue_.pop_front();
    flow_.command_sent();
    ++commands_in_flight_;
    // Each command sent restarts the time-out window.
    arm_timer(BLE_HOST_COMMAND_TIMEOUT_MS);
    // A failed write has already closed the line.
    if (!write_uart(packet)) return;
  }
}

void host_t::queue_advertising() {
  // 0x30 = 48 units of 0.625 ms = 30 ms.
  bytes_t params = {0x30, 0x00, 0x30, 0x00,               // interval min = max = 48 units (30 ms)
                    static_cast<uint8_t>(adv_.connectable ? 0x00 : 0x02),  // ADV_IND or ADV_SCAN_IND
                    0x00,                                  // own address: public
                    0x00, 0, 0, 0, 0, 0, 0,                // no peer
                    0x07,                                  // all three channels
                    0x00};                                 // no filter
  // Builds the 32-byte parameter block: a length byte, then the data, zero-filled; 3 bytes give
  // [3, d0, d1, d2, 0, ...]. ble_host_adv_start keeps data within 31 bytes.
  auto padded = [](const bytes_t& data) {
    bytes_t p(32, 0);
    p[0] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.begin() + 1);
    return p;
  };
  // Parameters cannot change while advertising.
  if (adv_on_) command(BLE_HCI_OP_LE_SET_ADV_ENABLE, {0x00});
  command(BLE_HCI_OP_LE_SET_ADV_PARAMS, params);
  command(BLE_HCI_OP_LE_SET_ADV_DATA, padded(adv_.a));
  command(BLE_HCI_OP_LE_SET_SCAN_RSP, padded(adv_.b));
  command(BLE_HCI_OP_LE_SET_ADV_ENABLE, {0x01});
  // Set when queued, not when the controller confirms.
  adv_on_ = true;
}

void host_t::send_frame(uint16_t cid, const uint8_t* payload, size_t len) {
  if (conn_handle_ == k_no_conn) return;
  std::vector<bytes_t> packets;
  // Fragments to the controller's ACL size, so a frame may take several packets and credits.
  if (ble_l2cap_fragment(conn_handle_, cid, payload, len, acl_max_, &packets) != 0) return;
  // A frame that would overflow the queue is dropped whole, so no partial frame is ever sent.
  if (acl_queue_.size() + packets.size() > BLE_HOST_ACL_QUEUE_MAX) {
    KIVO_LOGW("controller buffers full: frame of %zu bytes dropped\n", len);
    return;
  }
  for (bytes_t& p : packets) acl_queue_.emplace_back(conn_handle_, std::move(p));
  pump_acl();
}

void host_t::pump_acl() {
  // Each packet takes one credit, charged to its handle for Number Of Completed Packets to return.
  while (!acl_queue_.empty() && flow_.can_send_acl() && line_up()) {
    auto entry = std::move(acl_queue_.front());
    acl_queue_.pop_front();
    flow_.acl_sent(entry.first);
    if (!write_uart(entry.second)) return;
  }
}

// Drives the same packet handlers without a thread: bring_up writes the reset to the sink, then
// the input is fed as the UART would deliver it.
void host_t::replay(const std::function<void(const bytes_t&)>& sink, const uint8_t* data, size_t len,
                    size_t read_max) {
  if (ble_gatt_db_build(&db_) != 0) return;
  sink_ = &sink;
  bring_up();
  size_t at = 0;
  while (at < len) {
    // Chunks of read_max bytes, or everything at once when it is 0: 10 bytes with read_max 4
    // arrive as 4, 4 and 2.
    const size_t n = std::min(read_max == 0 ? len : read_max, len - at);
    h4_.feed(data + at, n);
    at += n;
  }
  // Requests posted by callbacks during the replay are handled before the sink goes away.
  on_requests();
  sink_ = nullptr;
}

// ---------------------------------------------------------- the API ---

std::mutex g_api_mutex;
// At most one host runs; g_api_mutex guards this pointer in every API function.
std::unique_ptr<host_t> g_host;

}  // namespace

int ble_host_start(const char* uart_path, const ble_host_callbacks_t& cb) {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  // A second start while one runs fails; the host is stored only after it starts.
  if (g_host || uart_path == nullptr) return -1;
  auto host = std::make_unique<host_t>(uart_path, cb);
  if (host->start() != 0) return -1;
  g_host = std::move(host);
  return 0;
}

void ble_host_stop() {
  std::unique_ptr<host_t> host;
  {
    std::lock_guard<std::mutex> lock(g_api_mutex);
    // Taking the host out under the lock makes later API calls fail at once.
    host.swap(g_host);
  }
  // Joined outside the lock: a callback on the Bluetooth thread may still
  // ask for the MTU meanwhile.
  if (host) host->stop();
}

int ble_host_adv_start(const uint8_t* adv, size_t adv_len, const uint8_t* scan_rsp, size_t sr_len, bool connectable) {
  // 31 bytes is the most padded() fits after the length byte; a null pointer is accepted only with
  // a length of 0.
  if (adv_len > 31 || sr_len > 31 || (adv == nullptr && adv_len != 0) || (scan_rsp == nullptr && sr_len != 0))
    return -1;
  std::lock_guard<std::mutex> lock(g_api_mutex);
  if (!g_host) return -1;
  request_t r{request_t::ADV_START, bytes_t(adv, adv + adv_len), bytes_t(scan_rsp, scan_rsp + sr_len), connectable};
  g_host->post(std::move(r));
  return 0;
}

int ble_host_adv_stop() {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  if (!g_host) return -1;
  g_host->post(request_t{request_t::ADV_STOP, {}, {}, true});
  return 0;
}

int ble_host_notify(const uint8_t* data, size_t len) {
  if (data == nullptr && len != 0) return -1;
  std::lock_guard<std::mutex> lock(g_api_mutex);
  // len + 3 must fit in the MTU, for the ATT notification opcode and handle: at MTU 23 up to 20
  // bytes. The Bluetooth thread checks the link again when it handles the request.
  if (!g_host || !g_host->connected.load() || !g_host->notify_on.load() || len + 3 > g_host->mtu.load()) return -1;
  g_host->post(request_t{request_t::NOTIFY, bytes_t(data, data + len), {}, true});
  return 0;
}

uint16_t ble_host_mtu() {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  // Without a running host the default MTU is returned.
  return g_host ? g_host->mtu.load() : BLE_ATT_MTU_DEFAULT;
}

int ble_host_disconnect() {
  std::lock_guard<std::mutex> lock(g_api_mutex);
  // Only the link state is checked here; the command is sent later on the Bluetooth thread.
  if (!g_host || !g_host->connected.load()) return -1;
  g_host->post(request_t{request_t::DISCONNECT, {}, {}, true});
  return 0;
}

void ble_host_replay_for_test(const ble_host_callbacks_t& cb, const uint8_t* data, size_t len, size_t read_max,
                              const std::function<void(const uint8_t*, size_t)>& line) {
  // A local host with an empty path, separate from g_host; everything it writes goes to line.
  host_t host("", cb);
  host.replay([&line](const bytes_t& b) { line(b.data(), b.size()); }, data, len, read_max);
}

bool ble_host_address(uint8_t out[6]) {
  // The address is known only once a running host has finished bring-up.
  if (out == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_api_mutex);
  return g_host && g_host->address(out);
}
