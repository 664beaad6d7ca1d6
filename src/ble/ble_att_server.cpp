// ATT request handling over the fixed database.
#include "ble/ble_att_server.h"
#include "ble/ble_bytes.h"

#include <algorithm>
#include <cstring>

namespace {

using bytes_t = std::vector<uint8_t>;

// Error response layout: opcode, the failed request's opcode, the handle little-endian, then the
// code.
void error_rsp(bytes_t* rsp, uint8_t request, uint16_t handle, uint8_t code) {
  rsp->assign({BLE_ATT_ERROR_RSP, request});
  ble_put_le16(rsp, handle);
  rsp->push_back(code);
}

// One request's context, built on the stack in ble_att_handle and passed to each handler. The
// connection is mutable for MTU, CCC and prepare-queue state; the server and database are
// read-only.
struct request_t {
  const ble_att_server_t& server;
  ble_att_conn_t& conn;
  const uint8_t* pdu;
  size_t len;
  bytes_t* rsp;
  const ble_gatt_db_t& db() const { return *server.db; }
  uint8_t op() const { return pdu[0]; }
  void error(uint16_t handle, uint8_t code) const { error_rsp(rsp, op(), handle, code); }
};

// The attribute's current value (the whole of it).
void value_of(const request_t& r, const ble_attr_t& a, bytes_t* out) {
  // The CCC value comes from the connection, so each link sees its own. Dynamic values come from
  // the read callback, which is optional (no callback gives an empty value), cut to
  // BLE_ATT_VALUE_MAX. Anything else comes from the table.
  out->clear();
  if (a.handle == BLE_HANDLE_FD04_CCC) {
    ble_put_le16(out, r.conn.fd04_ccc);
  } else if (a.flags & BLE_ATTR_DYNAMIC) {
    if (r.server.read) r.server.read(a.handle, out);
    if (out->size() > BLE_ATT_VALUE_MAX) out->resize(BLE_ATT_VALUE_MAX);
  } else {
    out->assign(a.value, a.value + a.len);
  }
}

// The handle range of a request: false (and the error sent) when invalid.
bool range_ok(const request_t& r, uint16_t start, uint16_t end) {
  // The error names `start` as the handle, so a zero start is reported as handle 0.
  if (start == 0 || start > end) {
    r.error(start, BLE_ATT_ERR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// Only 2- and 16-byte UUIDs are accepted. read_by_type only passes 2 or 16 bytes, so the result is
// ignored there.
bool uuid_from(const uint8_t* p, size_t n, ble_uuid_t* u) {
  if (n != 2 && n != 16) return false;
  u->len = static_cast<uint8_t>(n);
  std::memcpy(u->le, p, n);
  return true;
}

// The last handle of the service group that starts at `a`.
uint16_t group_end(const ble_gatt_db_t& db, const ble_attr_t& a) {
  // Starts at index a.handle, the attribute after `a`, since handles index the table as handle
  // minus one. The group ends one before the next service declaration, or at 0xFFFF when none
  // follows.
  for (size_t i = a.handle; i < db.count; ++i) {
    const uint16_t t = ble_uuid_short(db.attrs[i].type);
    if (db.attrs[i].type.len == 2 && (t == BLE_UUID_PRIMARY_SERVICE || t == BLE_UUID_SECONDARY_SERVICE))
      return db.attrs[i].handle - 1;
  }
  return 0xFFFF;
}

void exchange_mtu(const request_t& r) {
  if (r.len != 3) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t client = ble_le16(r.pdu + 1);
  // The MTU is settled once per connection; a repeated request is answered
  // without changing it.
  if (!r.conn.mtu_exchanged) {
    // A client value below the default is raised to the default and one above the max is cut to
    // it. The response always carries BLE_ATT_MTU_MAX, not the settled value.
    r.conn.mtu = std::clamp<uint16_t>(client, BLE_ATT_MTU_DEFAULT, BLE_ATT_MTU_MAX);
    r.conn.mtu_exchanged = true;
  }
  r.rsp->assign({BLE_ATT_MTU_RSP});
  ble_put_le16(r.rsp, BLE_ATT_MTU_MAX);
}

void find_information(const request_t& r) {
  if (r.len != 5) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t start = ble_le16(r.pdu + 1), end = ble_le16(r.pdu + 3);
  if (!range_ok(r, start, end)) return;
  uint8_t format = 0;
  r.rsp->assign({BLE_ATT_FIND_INFO_RSP, 0});
  // Like the other range walks, this indexes attrs at handle minus one, so it takes the table to
  // hold handles 1, 2, … in order; `end` stops it at the last handle asked for.
  for (size_t i = start - 1u; i < r.db().count && r.db().attrs[i].handle <= end; ++i) {
    const ble_attr_t& a = r.db().attrs[i];
    // Format 1 carries 16-bit UUIDs and format 2 128-bit ones. One response holds a single format,
    // so the list ends at the first change.
    const uint8_t f = a.type.len == 2 ? 1 : 2;
    if (format != 0 && f != format) break;
    if (r.rsp->size() + 2 + a.type.len > r.conn.mtu) break;
    format = f;
    ble_put_le16(r.rsp, a.handle);
    r.rsp->insert(r.rsp->end(), a.type.le, a.type.le + a.type.len);
  }
  if (format == 0) return r.error(start, BLE_ATT_ERR_ATTRIBUTE_NOT_FOUND);
  (*r.rsp)[1] = format;
}

void find_by_type_value(const request_t& r) {
  if (r.len < 7) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t start = ble_le16(r.pdu + 1), end = ble_le16(r.pdu + 3);
  if (!range_ok(r, start, end)) return;
  const ble_uuid_t type = ble_uuid16(ble_le16(r.pdu + 5));
  // Everything after the type is compared byte for byte against the attribute's whole value.
  const bytes_t want(r.pdu + 7, r.pdu + r.len);
  r.rsp->assign({BLE_ATT_FIND_BY_TYPE_RSP});
  bytes_t value;
  for (size_t i = start - 1u; i < r.db().count && r.db().attrs[i].handle <= end; ++i) {
    const ble_attr_t& a = r.db().attrs[i];
    if (!ble_uuid_equal(a.type, type) || !(a.flags & BLE_ATTR_READ)) continue;
    value_of(r, a, &value);
    if (value != want) continue;
    // Each entry takes 4 bytes: the found handle and its group end.
    if (r.rsp->size() + 4 > r.conn.mtu) break;
    ble_put_le16(r.rsp, a.handle);
    const uint16_t t = ble_uuid_short(type);
    ble_put_le16(r.rsp, t == BLE_UUID_PRIMARY_SERVICE || t == BLE_UUID_SECONDARY_SERVICE ? group_end(r.db(), a) : a.handle);
  }
  // A size of 1 means only the opcode was written, so nothing matched.
  if (r.rsp->size() == 1) r.error(start, BLE_ATT_ERR_ATTRIBUTE_NOT_FOUND);
}

// Read By Type and Read By Group Type share their walk: entries of one
// length, each handle (and group end) with the value cut to fit.
void read_by_type(const request_t& r, bool group) {
  // Seven bytes carry a 16-bit type and 21 a 128-bit one.
  if (r.len != 7 && r.len != 21) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t start = ble_le16(r.pdu + 1), end = ble_le16(r.pdu + 3);
  if (!range_ok(r, start, end)) return;
  ble_uuid_t type;
  (void)uuid_from(r.pdu + 5, r.len - 5, &type);
  if (group && !ble_uuid_equal(type, ble_uuid16(BLE_UUID_PRIMARY_SERVICE)) &&
      !ble_uuid_equal(type, ble_uuid16(BLE_UUID_SECONDARY_SERVICE)))
    return r.error(start, BLE_ATT_ERR_UNSUPPORTED_GROUP_TYPE);
  const size_t head = group ? 4 : 2;
  // Values are cut so one entry fits after the opcode and length byte, and the length fits its
  // byte. With MTU 23 and group reads, cap = min(23-2-4, 255-4) = 17.
  const size_t cap = std::min<size_t>(r.conn.mtu - 2u - head, 255 - head);
  r.rsp->assign({static_cast<uint8_t>(group ? BLE_ATT_READ_BY_GROUP_RSP : BLE_ATT_READ_BY_TYPE_RSP), 0});
  size_t entry = 0;
  bytes_t value;
  for (size_t i = start - 1u; i < r.db().count && r.db().attrs[i].handle <= end; ++i) {
    const ble_attr_t& a = r.db().attrs[i];
    if (!ble_uuid_equal(a.type, type)) continue;
    if (!(a.flags & BLE_ATTR_READ)) {
      // An unreadable first match is an error; a later one just ends the list so the entries found
      // so far still go out.
      if (entry == 0) return r.error(a.handle, BLE_ATT_ERR_READ_NOT_PERMITTED);
      break;
    }
    value_of(r, a, &value);
    const size_t n = head + std::min(value.size(), cap);
    // The first entry fixes the length every later entry must share. The list stops at the first
    // different length or when the next entry would pass the MTU.
    if (entry != 0 && (n != entry || r.rsp->size() + n > r.conn.mtu)) break;
    entry = n;
    ble_put_le16(r.rsp, a.handle);
    if (group) ble_put_le16(r.rsp, group_end(r.db(), a));
    r.rsp->insert(r.rsp->end(), value.begin(), value.begin() + static_cast<long>(n - head));
  }
  if (entry == 0) return r.error(start, BLE_ATT_ERR_ATTRIBUTE_NOT_FOUND);
  (*r.rsp)[1] = static_cast<uint8_t>(entry);
}

// Read and Read Blob.
void read(const request_t& r, bool blob) {
  // Read is 3 bytes (opcode, handle); Read Blob adds a 2-byte offset.
  if (r.len != (blob ? 5u : 3u)) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t handle = ble_le16(r.pdu + 1);
  const uint16_t offset = blob ? ble_le16(r.pdu + 3) : 0;
  const ble_attr_t* a = ble_gatt_db_find(r.db(), handle);
  if (a == nullptr) return r.error(handle, BLE_ATT_ERR_INVALID_HANDLE);
  if (!(a->flags & BLE_ATTR_READ)) return r.error(handle, BLE_ATT_ERR_READ_NOT_PERMITTED);
  bytes_t value;
  value_of(r, *a, &value);
  // An offset equal to the length gives an empty response; only one beyond it is an error.
  if (offset > value.size()) return r.error(handle, BLE_ATT_ERR_INVALID_OFFSET);
  // At most MTU-1 bytes follow the opcode. For a 40-byte value at MTU 23, offset 0 returns 22
  // bytes and a blob at offset 22 returns the last 18.
  const size_t n = std::min<size_t>(value.size() - offset, r.conn.mtu - 1u);
  r.rsp->assign({static_cast<uint8_t>(blob ? BLE_ATT_READ_BLOB_RSP : BLE_ATT_READ_RSP)});
  r.rsp->insert(r.rsp->end(), value.begin() + offset, value.begin() + offset + static_cast<long>(n));
}

// Stores a whole value: 0 or the ATT error code.
uint8_t commit(const request_t& r, uint16_t handle, const uint8_t* data, size_t len) {
  if (len > BLE_ATT_VALUE_MAX) return BLE_ATT_ERR_INVALID_VALUE_LENGTH;
  // A CCC write needs exactly 2 bytes and updates the connection before the write callback sees
  // it. Without a callback the write counts as done.
  if (handle == BLE_HANDLE_FD04_CCC) {
    if (len != 2) return BLE_ATT_ERR_INVALID_VALUE_LENGTH;
    r.conn.fd04_ccc = ble_le16(data);
  }
  return r.server.write ? r.server.write(handle, data, len) : 0;
}

// The attribute a write names, or null (and the error code in *code).
const ble_attr_t* writable(const request_t& r, uint16_t handle, uint8_t* code) {
  const ble_attr_t* a = ble_gatt_db_find(r.db(), handle);
  *code = a == nullptr ? BLE_ATT_ERR_INVALID_HANDLE : !(a->flags & BLE_ATTR_WRITE) ? BLE_ATT_ERR_WRITE_NOT_PERMITTED : 0;
  return *code == 0 ? a : nullptr;
}

void write(const request_t& r, bool command) {
  // Write commands are never answered, so malformed ones are just dropped.
  if (r.len < 3) return command ? void() : r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t handle = ble_le16(r.pdu + 1);
  uint8_t code = 0;
  // For a command the write still happens, but its result is discarded below.
  if (writable(r, handle, &code) != nullptr) code = commit(r, handle, r.pdu + 3, r.len - 3);
  if (command) return;
  if (code != 0) return r.error(handle, code);
  r.rsp->assign({BLE_ATT_WRITE_RSP});
}

void prepare_write(const request_t& r) {
  if (r.len < 5) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  const uint16_t handle = ble_le16(r.pdu + 1), offset = ble_le16(r.pdu + 3);
  uint8_t code = 0;
  if (writable(r, handle, &code) == nullptr) return r.error(handle, code);
  const size_t n = r.len - 5;
  // Both the entry count and the total byte count are bounded. A full queue refuses the part and
  // leaves the queue as it was.
  if (r.conn.prepared.size() >= BLE_ATT_PREPARE_ENTRIES || r.conn.prepared_bytes + n > BLE_ATT_PREPARE_BYTES)
    return r.error(handle, BLE_ATT_ERR_PREPARE_QUEUE_FULL);
  r.conn.prepared.push_back({handle, offset, bytes_t(r.pdu + 5, r.pdu + r.len)});
  r.conn.prepared_bytes += n;
  // The response echoes the request with only the opcode changed.
  r.rsp->assign(r.pdu, r.pdu + r.len);
  (*r.rsp)[0] = BLE_ATT_PREPARE_WRITE_RSP;
}

// Joins the queued parts per handle (in queue order, each at its offset,
// which may not leave a gap) and writes each whole value once.
void execute_write(const request_t& r) {
  // Flag 0 cancels and 1 executes. The queue is taken and emptied before any check, so even a
  // failed execute leaves it empty.
  if (r.len != 2 || r.pdu[1] > 1) return r.error(0, BLE_ATT_ERR_INVALID_PDU);
  std::vector<ble_att_conn_t::prepared_t> queue;
  queue.swap(r.conn.prepared);
  r.conn.prepared_bytes = 0;
  if (r.pdu[1] == 1) {
    std::vector<uint16_t> done;
    for (const auto& first : queue) {
      if (std::find(done.begin(), done.end(), first.handle) != done.end()) continue;
      done.push_back(first.handle);
      bytes_t value;
      for (const auto& p : queue) {
        if (p.handle != first.handle) continue;
        // Parts are laid in queue order and may overlap, a later part overwriting. A 10-byte part
        // at 0 then 5 at 10 gives 15 bytes; a part starting at 12 after 10 bytes is a gap and
        // fails.
        if (p.offset > value.size()) return r.error(p.handle, BLE_ATT_ERR_INVALID_OFFSET);
        if (p.offset + p.value.size() > value.size()) value.resize(p.offset + p.value.size());
        std::copy(p.value.begin(), p.value.end(), value.begin() + p.offset);
      }
      // The first failing handle stops the execute; handles committed before it stay written.
      const uint8_t code = commit(r, first.handle, value.data(), value.size());
      if (code != 0) return r.error(first.handle, code);
    }
  }
  r.rsp->assign({BLE_ATT_EXECUTE_WRITE_RSP});
}

}  // namespace

// The response is cleared first, so an empty response after return means nothing is sent.
void ble_att_handle(const ble_att_server_t& server, ble_att_conn_t& conn, const uint8_t* pdu, size_t len, bytes_t* rsp) {
  if (rsp == nullptr) return;
  rsp->clear();
  if (pdu == nullptr || len == 0 || server.db == nullptr) return;
  if (len > conn.mtu) {
    // Longer than the ATT_MTU in force: not a valid PDU (commands dropped).
    if (!(pdu[0] & 0x40)) error_rsp(rsp, pdu[0], 0, BLE_ATT_ERR_INVALID_PDU);
    return;
  }
  const request_t r{server, conn, pdu, len, rsp};
  switch (pdu[0]) {
    case BLE_ATT_MTU_REQ: return exchange_mtu(r);
    case BLE_ATT_FIND_INFO_REQ: return find_information(r);
    case BLE_ATT_FIND_BY_TYPE_REQ: return find_by_type_value(r);
    case BLE_ATT_READ_BY_TYPE_REQ: return read_by_type(r, false);
    case BLE_ATT_READ_BY_GROUP_REQ: return read_by_type(r, true);
    case BLE_ATT_READ_REQ: return read(r, false);
    case BLE_ATT_READ_BLOB_REQ: return read(r, true);
    case BLE_ATT_WRITE_REQ: return write(r, false);
    case BLE_ATT_WRITE_CMD: return write(r, true);
    case BLE_ATT_PREPARE_WRITE_REQ: return prepare_write(r);
    case BLE_ATT_EXECUTE_WRITE_REQ: return execute_write(r);
    default:
      // Unknown commands (bit 6 set) are ignored, unknown requests refused.
      if (!(pdu[0] & 0x40)) r.error(0, BLE_ATT_ERR_REQUEST_NOT_SUPPORTED);
  }
}

int ble_att_notify(const ble_att_conn_t& conn, const uint8_t* data, size_t len, bytes_t* out) {
  if (out == nullptr || (data == nullptr && len != 0)) return -2;
  // The notify bit of the CCC must be set. The 3 header bytes (opcode and handle) plus the data
  // must fit the MTU, or nothing is built.
  if (!(conn.fd04_ccc & 0x0001) || len + 3 > conn.mtu) return -1;
  out->assign({BLE_ATT_NOTIFY});
  ble_put_le16(out, BLE_HANDLE_FD04);
  if (len != 0) out->insert(out->end(), data, data + len);
  return 0;
}
