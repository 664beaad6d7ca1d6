// blephone's LE central over HCI.
#include "blephone_central.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "ble/ble_uart.h"

namespace {


// LE Meta subevent code that on_event sends to on_adv_report before the shared event decoder sees
// it.
constexpr uint8_t k_adv_report = 0x02;
// Advertising report event type of a scan response; on_adv_report stores such data in scan_rsp and
// the data of every other type in adv.
constexpr uint8_t k_scan_rsp = 0x04;

// Reads a little-endian 16-bit value, so bytes 0x34, 0x12 give 0x1234; the caller must make sure
// two bytes are present.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Appends v low byte first, so put16(&b, 0x01F4) adds 0xF4 then 0x01; every HCI and ATT field
// built here goes through it.
void put16(blephone_bytes_t* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v & 0xFF));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

// Monotonic milliseconds for deadlines; steady_clock does not jump when the wall clock is set, so
// the wait_for time-outs hold.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The H4 parser passes each complete packet to on_packet, and the L2CAP reassembler passes each
// complete frame to on_frame; both lambdas capture this, so they call back into this instance.
blephone_central_t::blephone_central_t(std::function<void(const std::string&)> log)
    : log_(std::move(log)),
      h4_([this](uint8_t type, const uint8_t* p, size_t len) { on_packet(type, p, len); }),
      l2cap_([this](uint16_t h, uint16_t cid, const uint8_t* p, size_t len) { on_frame(h, cid, p, len); }, 1, 517) {}

// Stores the reason for error() and logs it when a logger was given; it returns false so callers
// can write `return fail(...)`.
bool blephone_central_t::fail(const std::string& why) {
  error_ = why;
  if (log_) log_("error: " + why);
  return false;
}

// Bring-up starts with a reset so the controller begins from a known state, then sets the event
// masks, reads the address and reads the LE buffer size. Only the reset uses timeout_ms; the other
// commands use command's default. Any failing step leaves its reason in error_.
bool blephone_central_t::open(const std::string& path, int timeout_ms) {
  fd_ = ble_uart_open(path.c_str());
  if (!fd_.valid()) return fail("cannot open controller " + path);
  blephone_bytes_t ret;
  if (!command(BLE_HCI_OP_RESET, {}, &ret, timeout_ms)) return false;
  // Disconnection Complete, Hardware Error, LE Meta; LE: Connection
  // Complete and Advertising Report.
  if (!command(BLE_HCI_OP_SET_EVENT_MASK, {0x10, 0x80, 0, 0, 0, 0, 0, 0x20}, &ret)) return false;
  if (!command(BLE_HCI_OP_LE_SET_EVENT_MASK, {0x03, 0, 0, 0, 0, 0, 0, 0}, &ret)) return false;
  // The address answer lands in ret and is overwritten by the next command; here only its success
  // matters.
  if (!command(BLE_HCI_OP_READ_BD_ADDR, {}, &ret)) return false;
  if (!command(BLE_HCI_OP_LE_READ_BUFFER_SIZE, {}, &ret)) return false;
  // The LE Read Buffer Size return is the status, a 16-bit ACL data length, then the buffer count.
  // A zero length or count means the controller has no LE buffers, and bring-up stops.
  if (ret.size() < 4 || le16(ret.data() + 1) == 0 || ret[3] == 0) return fail("controller without LE buffers");
  // Caps each ACL fragment at both the controller's length and the H4 parser's limit, whichever is
  // smaller.
  acl_max_ = std::min<size_t>(le16(ret.data() + 1), BLE_H4_ACL_DATA_MAX);
  // The buffer count seeds the flow controller, so pump never has more ACL packets outstanding
  // than the controller reported.
  flow_.acl_buffers(ret[3]);
  return true;
}

// Writes the whole packet with a fixed 2-second limit; a short or failed write becomes a fail().
bool blephone_central_t::send_raw(const blephone_bytes_t& bytes) {
  if (ble_uart_write_all(fd_.get(), bytes.data(), bytes.size(), 2000) != 0) return fail("controller write failed");
  return true;
}

// Sends one HCI command and blocks until the matching Command Complete or Command Status arrives.
// Only one command can be outstanding, because cmd_done_, cmd_opcode_ and cmd_ret_ hold a single
// answer.
bool blephone_central_t::command(uint16_t opcode, const blephone_bytes_t& params, blephone_bytes_t* ret,
                                 int timeout_ms) {
  blephone_bytes_t packet;
  if (ble_h4_command(opcode, params.data(), params.size(), &packet) != 0) return fail("bad command");
  // Credits come back with each Complete or Status in on_event, so a controller that returns none
  // stalls this wait until the time-out.
  if (!wait_for([this] { return flow_.can_send_command(); }, timeout_ms))
    return fail("no command credits from the controller");
  // The flag is cleared and the opcode recorded before sending, so an answer to an earlier command
  // cannot complete this one.
  cmd_done_ = false;
  cmd_opcode_ = opcode;
  flow_.command_sent();
  if (!send_raw(packet)) return false;
  if (!wait_for([this] { return cmd_done_; }, timeout_ms)) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "command 0x%04x not answered", opcode);
    return fail(buf);
  }
  if (cmd_status_ != 0) {
    char buf[64];
    std::snprintf(buf, sizeof(buf), "command 0x%04x failed: status 0x%02x", opcode, cmd_status_);
    return fail(buf);
  }
  // When the event carried no return parameters, on_event leaves cmd_ret_ empty, so ret is empty
  // too.
  if (ret) *ret = cmd_ret_;
  return true;
}

// One turn of the event loop. It first flushes queued ACL packets while buffers are free, then
// polls up to timeout_ms and feeds what arrived to the H4 parser, which calls on_packet
// synchronously. It returns false only on an I/O failure; a quiet poll returns true.
bool blephone_central_t::pump(int timeout_ms) {
  while (!acl_out_.empty() && flow_.can_send_acl()) {
    // Charges one controller buffer to the link before sending; Number of Completed Packets events
    // give it back through acl_completed.
    flow_.acl_sent(handle_);
    blephone_bytes_t p = std::move(acl_out_.front());
    acl_out_.pop_front();
    if (!send_raw(p)) return false;
  }
  pollfd p{fd_.get(), POLLIN, 0};
  const int n = ::poll(&p, 1, timeout_ms);
  // An interrupted poll counts as an empty turn, not as a failure.
  if (n < 0 && errno != EINTR) return fail("poll failed");
  if (n <= 0) return true;
  // Reads at most 1024 bytes per turn; the H4 parser joins packets that are split across reads.
  uint8_t buf[1024];
  const ssize_t got = ::read(fd_.get(), buf, sizeof(buf));
  if (got == 0) return fail("controller closed the line");
  // EAGAIN and EINTR mean no data this turn and are not errors.
  if (got < 0) return errno == EAGAIN || errno == EINTR ? true : fail("controller read failed");
  h4_.feed(buf, static_cast<size_t>(got));
  return true;
}

// Runs pump in slices of at most 50 ms until done() holds or the time-out passes. done() is
// checked before each slice, so a condition that already holds returns at once. For a 120 ms wait
// the slices are 50, 50, then the remaining ~20 ms. A pump failure ends the wait with false and
// keeps pump's error.
bool blephone_central_t::wait_for(const std::function<bool()>& done, int timeout_ms) {
  const int64_t end = now_ms() + timeout_ms;
  while (!done()) {
    const int64_t left = end - now_ms();
    if (left <= 0) return false;
    if (!pump(static_cast<int>(std::min<int64_t>(left, 50)))) return false;
  }
  return true;
}

// Events are always handled, but ACL data only while connected, so data arriving after a
// disconnection is dropped.
void blephone_central_t::on_packet(uint8_t type, const uint8_t* p, size_t len) {
  if (type == BLE_H4_EVENT) on_event(p, len);
  else if (type == BLE_H4_ACL && connected()) l2cap_.feed_acl(p, len);
}

void blephone_central_t::on_event(const uint8_t* p, size_t len) {
  // p[0] is the event code, p[1] the parameter length and p[2] the subevent; advertising reports
  // bypass ble_hci_event_decode and are parsed here directly.
  if (len >= 3 && p[0] == BLE_HCI_EV_LE_META && p[2] == k_adv_report) return on_adv_report(p + 3, len - 3);
  ble_hci_event_t ev;
  // Events the decoder rejects are dropped silently.
  if (ble_hci_event_decode(p, len, &ev) != 0) return;
  switch (ev.kind) {
    case BLE_HCI_COMMAND_COMPLETE:
    case BLE_HCI_COMMAND_STATUS:
      // Every Complete or Status returns credits, even one that answers no pending command.
      flow_.command_credits(ev.credits);
      // Only an answer to the outstanding opcode completes command(). Opcode 0 is excluded because
      // cmd_opcode_ is 0 before any command is sent.
      if (ev.opcode == cmd_opcode_ && ev.opcode != 0) {
        cmd_done_ = true;
        cmd_status_ = ev.status;
        // When ev.ret is null both iterators are p, which leaves cmd_ret_ empty.
        cmd_ret_.assign(ev.ret ? ev.ret : p, ev.ret ? ev.ret + ev.ret_len : p);
      }
      break;
    case BLE_HCI_CONNECTION:
      // Any LE Connection Complete ends the connect wait, whether it succeeded or not; only a
      // successful one supplies the handle.
      conn_done_ = true;
      conn_status_ = ev.status;
      if (ev.status == 0) {
        handle_ = ev.handle;
        // A new link starts at the ATT default MTU of 23 until exchange_mtu raises it.
        mtu_ = 23;
      }
      break;
    case BLE_HCI_DISCONNECTION:
      // Only a successful disconnection of the current handle tears the link down. It drops flow
      // credits, partial L2CAP reassembly and queued ACL packets. handle_ 0xFFFF makes connected()
      // false, which ends the waits in request, channel_request and next_notification.
      if (ev.status == 0 && ev.handle == handle_) {
        flow_.connection_closed(handle_);
        l2cap_.drop_connection(handle_);
        acl_out_.clear();
        handle_ = 0xFFFF;
        disconnect_reason_ = ev.reason;
        if (log_) log_("disconnected, reason " + std::to_string(ev.reason));
      }
      break;
    case BLE_HCI_COMPLETED_PACKETS:
      // Returns ACL buffer credits per handle so pump can send more.
      for (const auto& c : ev.completed) flow_.acl_completed(c.handle, c.count);
      break;
    default:
      break;
  }
}

// LE Advertising Report: count, then per report event type, address type,
// address, data length, data, RSSI (read one report after the other).
void blephone_central_t::on_adv_report(const uint8_t* p, size_t len) {
  if (len < 1) return;
  const size_t count = p[0];
  size_t at = 1;
  for (size_t i = 0; i < count; ++i) {
    // The fixed part of a report is 9 bytes: type, address type, six address bytes and the data
    // length. A truncated report ends parsing, and the reports after it are skipped.
    if (at + 9 > len) return;
    const uint8_t type = p[at];
    const uint8_t addr_type = p[at + 1];
    uint8_t addr[6];
    // Reverses the address from over-the-air order into display order: bytes 11 22 33 44 55 66
    // become 66 55 44 33 22 11. connect reverses it back.
    for (int k = 0; k < 6; ++k) addr[k] = p[at + 2 + 5 - k];
    const size_t dlen = p[at + 8];
    // Needs room for the data plus a trailing RSSI byte, and at most 31 data bytes.
    if (at + 9 + dlen + 1 > len || dlen > 31) return;
    const uint8_t* data = p + at + 9;
    // Steps past the data and the RSSI to the next report; the RSSI is not kept.
    at += 9 + dlen + 1;
    // Entries are keyed by address type and address, so the advertising data and the scan response
    // of one device merge into one entry. A later report replaces the earlier data of its kind.
    auto it = std::find_if(seen_.begin(), seen_.end(), [&](const blephone_adv_t& a) {
      return a.addr_type == addr_type && std::memcmp(a.addr, addr, 6) == 0;
    });
    if (it == seen_.end()) {
      seen_.emplace_back();
      it = seen_.end() - 1;
      std::memcpy(it->addr, addr, 6);
      it->addr_type = addr_type;
    }
    if (type == k_scan_rsp) {
      it->scan_rsp.assign(data, data + dlen);
      it->has_rsp = true;
    } else {
      it->adv.assign(data, data + dlen);
      it->has_adv = true;
      // Event types 0x00 and 0x01 are the connectable ones; a scan response leaves connectable as
      // the advertising report set it.
      it->connectable = type == 0x00 || type == 0x01;
    }
  }
}

bool blephone_central_t::scan(const std::function<bool(const blephone_adv_t&)>& accept, int timeout_ms,
                              blephone_adv_t* found) {
  // Clearing seen_ means only this scan's advertisers count. The wait checks seen_ after every
  // pump slice and may call accept on the same entry many times.
  seen_.clear();
  blephone_bytes_t ret;
  // Active scan, 10 ms interval and window, public address, no filter.
  if (!command(BLE_HCI_OP_LE_SET_SCAN_PARAMS, {0x01, 0x10, 0x00, 0x10, 0x00, 0x00, 0x00}, &ret)) return false;
  // The second byte 0 leaves duplicate filtering off, so repeated reports keep refreshing seen_.
  if (!command(BLE_HCI_OP_LE_SET_SCAN_ENABLE, {0x01, 0x00}, &ret)) return false;
  bool ok = wait_for(
      [&] {
        for (const blephone_adv_t& a : seen_)
          if (a.has_adv && a.has_rsp && accept(a)) {
            *found = a;
            return true;
          }
        return false;
      },
      timeout_ms);
  // Scanning is switched off on a time-out as well; if switching off fails, that error wins even
  // when a match was found.
  if (!command(BLE_HCI_OP_LE_SET_SCAN_ENABLE, {0x00, 0x00}, &ret)) return false;
  return ok ? true : fail("no matching advertiser found");
}

// Builds the LE Create Connection parameters in field order. Intervals are in 1.25 ms units
// (0x0018 = 24 × 1.25 = 30 ms) and the supervision time-out is in 10 ms units (0x01F4 = 500 × 10 =
// 5 s). The command is answered only by a Command Status; the link is reported later by the
// Connection event that sets conn_done_.
bool blephone_central_t::connect(const blephone_adv_t& peer, int timeout_ms) {
  blephone_bytes_t params;
  put16(&params, 0x0060);  // scan interval
  put16(&params, 0x0030);  // scan window
  params.push_back(0x00);  // no filter list
  params.push_back(peer.addr_type);
  // Back to over-the-air order, reversing the display order kept in blephone_adv_t.
  for (int k = 5; k >= 0; --k) params.push_back(peer.addr[k]);
  params.push_back(0x00);  // own address public
  put16(&params, 0x0018);  // interval min 30 ms
  put16(&params, 0x0028);  // interval max 50 ms
  put16(&params, 0x0000);  // latency
  put16(&params, 0x01F4);  // supervision time-out 5 s
  // The last two fields are the minimum and maximum connection event lengths, both 0.
  put16(&params, 0x0000);
  put16(&params, 0x0000);
  // Cleared before sending so that an earlier connection event cannot satisfy this wait.
  conn_done_ = false;
  blephone_bytes_t ret;
  if (!command(BLE_HCI_OP_LE_CREATE_CONNECTION, params, &ret)) return false;
  if (!wait_for([this] { return conn_done_; }, timeout_ms)) return fail("connection not completed");
  if (conn_status_ != 0) return fail("connection failed: status " + std::to_string(conn_status_));
  return true;
}

bool blephone_central_t::disconnect(int timeout_ms) {
  // Already disconnected counts as success. Otherwise the handle is sent low byte first with
  // reason 0x13, and the command is done when the Disconnection event clears handle_.
  if (!connected()) return true;
  blephone_bytes_t ret;
  if (!command(BLE_HCI_OP_DISCONNECT, {static_cast<uint8_t>(handle_ & 0xFF), static_cast<uint8_t>(handle_ >> 8), 0x13}, &ret))
    return false;
  return wait_for([this] { return !connected(); }, timeout_ms) ? true : fail("disconnection not completed");
}

// ---------------------------------------------------------------- ATT ---

void blephone_central_t::on_frame(uint16_t handle, uint16_t cid, const uint8_t* p, size_t len) {
  // Frames for any handle other than the current link, and empty frames, are dropped.
  if (handle != handle_ || len == 0) return;
  if (cid != BLE_L2CAP_CID_ATT) {
    // Frames on other fixed channels are queued for channel_request, keyed by their channel id.
    channel_frames_.emplace_back(cid, blephone_bytes_t(p, p + len));
    return;
  }
  if (p[0] == 0x1B && len >= 3) {  // notification
    notifications_.emplace_back(le16(p + 1), blephone_bytes_t(p + 3, p + len));
    return;
  }
  // An indication is queued like a notification and confirmed at once with 0x1E; the server sends
  // no further indication until it gets this confirmation.
  if (p[0] == 0x1D && len >= 3) {  // indication: confirm
    notifications_.emplace_back(le16(p + 1), blephone_bytes_t(p + 3, p + len));
    send_att({0x1E});
    return;
  }
  // Everything else, Error Responses included, is taken as the answer to the pending request.
  att_rsp_.emplace_back(p, p + len);
}

// Splits the payload into ACL packets of at most acl_max_ bytes and queues them. pump(0) sends as
// many as the current credits allow; later pumps send the rest.
bool blephone_central_t::send_frame(uint16_t cid, const blephone_bytes_t& payload) {
  if (!connected()) return fail("not connected");
  std::vector<blephone_bytes_t> packets;
  if (ble_l2cap_fragment(handle_, cid, payload.data(), payload.size(), acl_max_, &packets) != 0)
    return fail("cannot frame the L2CAP payload");
  for (auto& p : packets) acl_out_.push_back(std::move(p));
  return pump(0);
}

bool blephone_central_t::send_att(const blephone_bytes_t& pdu) { return send_frame(BLE_L2CAP_CID_ATT, pdu); }

bool blephone_central_t::channel_request(uint16_t cid, const blephone_bytes_t& payload, blephone_bytes_t* answer,
                                         int timeout_ms) {
  // Old frames are dropped so an earlier answer on the channel is not taken for this one. A lost
  // link also ends the wait and is reported as "link lost".
  channel_frames_.clear();
  if (!send_frame(cid, payload)) return false;
  auto arrived = [&] {
    for (const auto& f : channel_frames_)
      if (f.first == cid) return true;
    return !connected();
  };
  if (!wait_for(arrived, timeout_ms)) return fail("no answer on channel " + std::to_string(cid));
  for (auto& f : channel_frames_)
    if (f.first == cid) {
      *answer = std::move(f.second);
      return true;
    }
  return fail("link lost");
}

bool blephone_central_t::request(const blephone_bytes_t& pdu, blephone_bytes_t* rsp, int timeout_ms) {
  // Clearing old responses and att_error_ keeps a stale answer or code from being read as this
  // request's.
  att_rsp_.clear();
  att_error_ = 0;
  if (!send_att(pdu)) return false;
  // The wait also ends on disconnection, so a dropped link fails at once instead of after
  // timeout_ms.
  if (!wait_for([this] { return !att_rsp_.empty() || !connected(); }, timeout_ms))
    return fail("ATT request 0x" + std::to_string(pdu.empty() ? 0 : pdu[0]) + " not answered");
  if (att_rsp_.empty()) return fail("link lost");
  *rsp = std::move(att_rsp_.front());
  att_rsp_.pop_front();
  return true;
}

namespace {
// An ATT answer other than `want`: an Error Response gives its code.
bool expect(const blephone_bytes_t& rsp, uint8_t want, uint8_t* error) {
  // On any other answer, error gets byte 4 of an Error Response (after its opcode, the request
  // opcode and the handle); an empty, short or different answer gives 0xFF.
  if (!rsp.empty() && rsp[0] == want) return true;
  *error = rsp.size() >= 5 && rsp[0] == 0x01 ? rsp[4] : 0xFF;
  return false;
}
}  // namespace

// The answer must be exactly 3 bytes. The MTU used is the smaller of the two values, never below
// 23: client 517 and server 247 give 247, and a server answering 10 gives 23.
bool blephone_central_t::exchange_mtu(uint16_t client_mtu, uint16_t* mtu) {
  blephone_bytes_t pdu = {0x02}, rsp;
  put16(&pdu, client_mtu);
  if (!request(pdu, &rsp)) return false;
  if (!expect(rsp, 0x03, &att_error_) || rsp.size() != 3) return fail("MTU exchange refused");
  mtu_ = std::max<uint16_t>(23, std::min(client_mtu, le16(rsp.data() + 1)));
  if (mtu) *mtu = mtu_;
  return true;
}

// Read By Group Type / Read By Type: repeated from the last handle found
// until Attribute Not Found.
static bool list_request(blephone_central_t* c, uint8_t op, uint16_t start, uint16_t end, uint16_t type,
                         std::vector<blephone_attr_t>* out, uint8_t* error) {
  out->clear();
  // Each round asks for start..end, and the next round starts after the last handle seen. That
  // handle is each group's end handle for Read By Group Type (0x10) and the attribute handle for
  // Read By Type. A group ending at 0x0006 makes the next request start at 0x0007.
  while (start <= end) {
    blephone_bytes_t pdu = {op}, rsp;
    put16(&pdu, start);
    put16(&pdu, end);
    put16(&pdu, type);
    if (!c->request(pdu, &rsp)) return false;
    // Error 0x0A ends discovery successfully with what was gathered; any other error or unexpected
    // answer fails with the code left in *error.
    if (!expect(rsp, static_cast<uint8_t>(op + 1), error)) return *error == 0x0A;
    // Byte 1 is the length of each entry. An entry shorter than its handle header cannot be
    // parsed.
    if (rsp.size() < 2 || rsp[1] < 2) return false;
    const size_t each = rsp[1];
    // Group entries begin with the handle and the end group handle (4 bytes); type entries begin
    // with the handle only (2 bytes).
    const size_t head = op == 0x10 ? 4 : 2;
    if (each < head) return false;
    uint16_t last = start;
    for (size_t at = 2; at + each <= rsp.size(); at += each) {
      blephone_attr_t a;
      a.handle = le16(&rsp[at]);
      last = op == 0x10 ? le16(&rsp[at + 2]) : a.handle;
      // value is the rest of each entry. type is filled from the requested UUID, not read from the
      // answer.
      a.value.assign(rsp.begin() + static_cast<long>(at + head), rsp.begin() + static_cast<long>(at + each));
      a.type = {static_cast<uint8_t>(type & 0xFF), static_cast<uint8_t>(type >> 8)};
      out->push_back(std::move(a));
    }
    // Stops at handle 0xFFFF so that last + 1 cannot wrap to 0, and stops when the server goes
    // backwards, which would otherwise repeat forever.
    if (last == 0xFFFF || last < start) break;
    start = static_cast<uint16_t>(last + 1);
  }
  return true;
}

bool blephone_central_t::read_by_group(uint16_t start, uint16_t end, uint16_t type,
                                       std::vector<blephone_attr_t>* out) {
  return list_request(this, 0x10, start, end, type, out, &att_error_);
}

bool blephone_central_t::read_by_type(uint16_t start, uint16_t end, uint16_t type,
                                      std::vector<blephone_attr_t>* out) {
  return list_request(this, 0x08, start, end, type, out, &att_error_);
}

// Paged like list_request. Format 1 entries are a handle and a 16-bit UUID (4 bytes), format 2
// entries a handle and a 128-bit UUID (18 bytes), and the UUID bytes become type.
bool blephone_central_t::find_information(uint16_t start, uint16_t end, std::vector<blephone_attr_t>* out) {
  out->clear();
  while (start <= end) {
    blephone_bytes_t pdu = {0x04}, rsp;
    put16(&pdu, start);
    put16(&pdu, end);
    if (!request(pdu, &rsp)) return false;
    if (!expect(rsp, 0x05, &att_error_)) return att_error_ == 0x0A;
    if (rsp.size() < 2 || (rsp[1] != 1 && rsp[1] != 2)) return false;
    const size_t each = rsp[1] == 1 ? 4 : 18;
    uint16_t last = start;
    for (size_t at = 2; at + each <= rsp.size(); at += each) {
      blephone_attr_t a;
      a.handle = last = le16(&rsp[at]);
      a.type.assign(rsp.begin() + static_cast<long>(at + 2), rsp.begin() + static_cast<long>(at + each));
      out->push_back(std::move(a));
    }
    if (last == 0xFFFF || last < start) break;
    start = static_cast<uint16_t>(last + 1);
  }
  return true;
}

bool blephone_central_t::read_blob(uint16_t handle, uint16_t offset, blephone_bytes_t* value) {
  blephone_bytes_t pdu = {0x0C}, rsp;
  put16(&pdu, handle);
  put16(&pdu, offset);
  if (!request(pdu, &rsp)) return false;
  if (!expect(rsp, 0x0D, &att_error_)) return fail("Read Blob refused");
  // The value is everything after the opcode and may be empty at the end of an attribute.
  value->assign(rsp.begin() + 1, rsp.end());
  return true;
}

bool blephone_central_t::read(uint16_t handle, blephone_bytes_t* value) {
  blephone_bytes_t pdu = {0x0A}, rsp;
  put16(&pdu, handle);
  if (!request(pdu, &rsp)) return false;
  if (!expect(rsp, 0x0B, &att_error_)) return fail("Read refused");
  value->assign(rsp.begin() + 1, rsp.end());
  // A full answer may have more behind it.
  while (rsp.size() == mtu_ && value->size() < 512) {
    blephone_bytes_t more;
    // Error 0x07 or 0x0B means the value ended, so what was read counts as success; any other
    // error fails.
    if (!read_blob(handle, static_cast<uint16_t>(value->size()), &more)) return att_error_ == 0x07 || att_error_ == 0x0B;
    value->insert(value->end(), more.begin(), more.end());
    // A blob answer shorter than the MTU is the last piece.
    if (more.size() + 1 < mtu_) break;
  }
  return true;
}

bool blephone_central_t::write(uint16_t handle, const blephone_bytes_t& value) {
  blephone_bytes_t rsp;
  // A Write Request spends 3 bytes on the opcode and handle, so up to MTU-3 value bytes fit: 20 at
  // MTU 23.
  if (value.size() + 3 <= mtu_) {
    blephone_bytes_t pdu = {0x12};
    put16(&pdu, handle);
    pdu.insert(pdu.end(), value.begin(), value.end());
    if (!request(pdu, &rsp)) return false;
    return expect(rsp, 0x13, &att_error_) ? true : fail("Write refused");
  }
  // Long write: prepared pieces of MTU-5 bytes, then executed.
  const size_t piece = mtu_ - 5u;
  // Each Prepare Write spends 5 bytes on the opcode, handle and offset. At MTU 23 a 50-byte value
  // goes as 18, 18 and 14 bytes at offsets 0, 18 and 36.
  for (size_t at = 0; at < value.size(); at += piece) {
    const size_t n = std::min(piece, value.size() - at);
    blephone_bytes_t pdu = {0x16};
    put16(&pdu, handle);
    put16(&pdu, static_cast<uint16_t>(at));
    pdu.insert(pdu.end(), value.begin() + static_cast<long>(at), value.begin() + static_cast<long>(at + n));
    if (!request(pdu, &rsp)) return false;
    if (!expect(rsp, 0x17, &att_error_)) {
      blephone_bytes_t cancel = {0x18, 0x00};
      // Flag 0 cancels the queued pieces; the answer to the cancel is ignored and the refusal is
      // reported.
      request(cancel, &rsp);
      return fail("Prepare Write refused");
    }
  }
  // Flag 1 commits all prepared pieces at once.
  if (!request({0x18, 0x01}, &rsp)) return false;
  return expect(rsp, 0x19, &att_error_) ? true : fail("Execute Write refused");
}

bool blephone_central_t::write_command(uint16_t handle, const blephone_bytes_t& value) {
  // A Write Command gets no answer and is never split, so it must fit MTU-3. Success means only
  // that it was queued and pump(0) ran.
  if (value.size() + 3 > mtu_) return fail("Write Command longer than the MTU");
  blephone_bytes_t pdu = {0x52};
  put16(&pdu, handle);
  pdu.insert(pdu.end(), value.begin(), value.end());
  return send_att(pdu);
}

bool blephone_central_t::next_notification(int timeout_ms, uint16_t* handle, blephone_bytes_t* value) {
  // Notifications already queued are returned first, in arrival order, even after a disconnection.
  // The result is false on a time-out, or when the link is gone and nothing is queued.
  if (!wait_for([this] { return !notifications_.empty() || !connected(); }, timeout_ms) || notifications_.empty())
    return false;
  *handle = notifications_.front().first;
  *value = std::move(notifications_.front().second);
  notifications_.pop_front();
  return true;
}
