// Outgoing AT frame layouts and the incoming frame splitter. See fastcon_frame.h.
#include "fastcon/link/fastcon_frame.h"

#include <cstring>
#include <string_view>

#include "fastcon/link/fastcon_debug.h"

// Logs nothing unless the FA_DBG_HEX bit is set in the log mask. Otherwise it builds one line: the
// title, then each byte as two hex digits and a blank. Bytes in [secret_at, secret_at +
// secret_len) are shown as "**" instead.
void fastcon_hex_dump(const char* title, const uint8_t* data, size_t n, size_t secret_at, size_t secret_len) {
  if ((fastcon_log_mask_get() & FA_DBG_HEX) == 0) return;
  std::string line(title);
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    // Written as a difference so secret_at + secret_len cannot overflow; with secret_at 5 and
    // secret_len 4, bytes 5 to 8 are masked.
    if (i >= secret_at && i - secret_at < secret_len) {
      line += "** ";
      continue;
    }
    // The four-byte buffer holds the two digits, the blank and the terminator.
    snprintf(b, sizeof b, "%02x ", data[i]);
    line += b;
  }
  FASTCON_LOG(FA_DBG_HEX, "%s\n\r", line.c_str());
}

namespace {

// Appends `s` (without its terminator) at `out + *pos`.
void put_text(uint8_t* out, size_t* pos, const char* s) {
  const size_t n = strlen(s);
  memcpy(out + *pos, s, n);
  *pos += n;
}

// Compares at most FASTCON_ATCMD_LEN characters. Every keyword is shorter than that, so its
// terminator is compared too, and "AT+PAIRSTARTX" does not match AT_PAIRSTART.
bool same(const char* atcmd, const char* key) {
  return strncmp(atcmd, key, FASTCON_ATCMD_LEN) == 0;
}

// A non-hex character gives 0 rather than an error.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

constexpr std::string_view kStart{"AT+"};

}  // namespace

int at_frame_build(const fastcon_msg_t& msg, const uint8_t fa_key[4], uint8_t* out) {
  size_t pos = 0;
  // Checked before anything is written so the payload copies stay within out: the longest frame,
  // "AT+BYPASS" plus 50 bytes, is 59 bytes, under FASTCON_TX_FRAME_MAX.
  if (msg.atlen > FASTCON_ATDATA_LEN) return -1;
  if (same(msg.atcmd, AT_TYPE)) {
    put_text(out, &pos, AT_TYPE);
    for (uint8_t b : {0x2F, 0xAD, 0x2F, 0xAD}) out[pos++] = b;
  } else if (same(msg.atcmd, AT_SETINFO)) {
    put_text(out, &pos, AT_SETINFO);
    out[pos++] = 0x06;
    for (int i = 0; i < 4; ++i) out[pos++] = fa_key[i];
    out[pos++] = 0x01;
    out[pos++] = 0x00;
  } else if (same(msg.atcmd, AT_PAIRSTART)) {
    put_text(out, &pos, AT_PAIRSTART);
    out[pos++] = 0x20;
    out[pos++] = 0x37;
  } else if (same(msg.atcmd, AT_PAIRSAVE)) {
    put_text(out, &pos, AT_PAIRSAVE);
  } else if (same(msg.atcmd, AT_PAIRSTOP)) {
    put_text(out, &pos, AT_PAIRSTOP);
  } else if (same(msg.atcmd, AT_CTRL)) {
    put_text(out, &pos, AT_CTRL);
    memcpy(out + pos, msg.atdata, msg.atlen);
    pos += msg.atlen;
  } else if (same(msg.atcmd, AT_MONITOR)) {
    // Selected by the keyword with the trailing blank, but writes a fixed argument after that
    // blank.
    put_text(out, &pos, "AT+MONITOR 3");
  } else if (same(msg.atcmd, AT_BYPASS)) {
    put_text(out, &pos, AT_BYPASS);
    memcpy(out + pos, msg.atdata, msg.atlen);
    pos += msg.atlen;
  } else if (same(msg.atcmd, AT_IHG)) {
    put_text(out, &pos, AT_IHG);
    // A single length byte precedes the payload; atlen is at most 50 here, so it fits.
    out[pos++] = msg.atlen;
    memcpy(out + pos, msg.atdata, msg.atlen);
    pos += msg.atlen;
  } else {
    return -1;
  }
  return static_cast<int>(pos);
}

int fastcon_key_from_gnet(const std::string& gnet, uint8_t out[4]) {
  memset(out, 0, 4);
  if (gnet.size() < 8) return -1;
  // Each byte is the high digit times 16 plus the low digit, so "0a1B" gives 0x0a then 0x1b.
  // Characters past the eighth are ignored.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(hex_digit(gnet[2 * i]) * 16 + hex_digit(gnet[2 * i + 1]));
  return 0;
}

void fastcon_splitter_t::emit(size_t start, size_t end) {
  const size_t len = end - start;
  // p points into buf_, so the sink must copy whatever it keeps; callers erase these bytes only
  // after emit returns.
  const auto* p = reinterpret_cast<const uint8_t*>(buf_.data() + start);
  // A frame over FASTCON_FRAME_MAX never reaches the sink; it is counted and hex-dumped instead.
  if (len > FASTCON_FRAME_MAX) {
    ++dropped_frames_;
    fastcon_hex_dump("[FASTCON]error data: ", p, len);
    return;
  }
  sink_(p, static_cast<uint16_t>(len));
}

void fastcon_splitter_t::feed(const uint8_t* data, size_t n) {
  if (n == 0) return;
  fastcon_hex_dump("[FASTCON]fastcon_uart_data_check_data: ", data, n);
  buf_.append(reinterpret_cast<const char*>(data), n);
  for (;;) {
    // True when the buffer does not start with "AT+", which includes any buffer shorter than 3
    // bytes.
    if (buf_.compare(0, kStart.size(), kStart) != 0 || buf_.size() < kStart.size()) {
      const size_t first = buf_.find(kStart);
      if (first == std::string::npos) {
        // Keep a trailing "A" or "AT": the rest of the keyword may follow.
        size_t keep = 0;
        // For "xyAT", two bytes are kept and "xy" is counted as dropped.
        if (buf_.size() >= 2 && buf_.compare(buf_.size() - 2, 2, "AT") == 0) keep = 2;
        else if (!buf_.empty() && buf_.back() == 'A') keep = 1;
        if (buf_.size() > keep) {
          dropped_bytes_ += buf_.size() - keep;
          FASTCON_LOG(FA_DBG_ERROR, "[FASTCON]fastcon_uart_data_check data is error!\n\r");
          buf_.erase(0, buf_.size() - keep);
        }
        return;
      }
      // Garbage before the first start is counted and removed, leaving "AT+" at offset 0.
      dropped_bytes_ += first;
      buf_.erase(0, first);
    }
    // Searching from offset 3 skips the start at 0. For "AT+CTRLabAT+TYPE", next is 9, so
    // "AT+CTRLab" is emitted and "AT+TYPE" stays pending.
    const size_t next = buf_.find(kStart, kStart.size());
    if (next == std::string::npos) break;
    emit(0, next);
    // The erase must follow emit, which reads straight from buf_.
    buf_.erase(0, next);
  }
  // One pending frame start. When it is already too long to be a frame, drop
  // it now and look for the next start in what follows.
  if (buf_.size() > FASTCON_FRAME_MAX) {
    // The pending frame is already over the limit, so emit counts it as a dropped frame.
    emit(0, buf_.size());
    // The last two bytes may begin the next "AT+"; the following step keeps "AT", a trailing "A",
    // or nothing.
    buf_.erase(0, buf_.size() - 2);
    if (buf_ != "AT") buf_.erase(0, buf_.back() == 'A' ? 1 : 2);
  }
}

void fastcon_splitter_t::flush() {
  // Only a buffer holding a frame start is handed to the sink; a one- or two-byte fragment is
  // counted as dropped bytes.
  if (buf_.size() >= kStart.size() && buf_.compare(0, kStart.size(), kStart) == 0) {
    emit(0, buf_.size());
  } else {
    dropped_bytes_ += buf_.size();
  }
  // The buffer is always empty afterwards, so the next feed starts fresh.
  buf_.clear();
}
