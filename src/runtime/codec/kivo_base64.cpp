// Standard Base64 for the packet cipher. Decoding is strict: the text comes
// from the network, so anything that is not a well-formed Base64 text (length
// a multiple of 4, at most two "=" and only at the very end, characters of the
// alphabet only) decodes to nothing, and the caller's decryption then fails.
#include "runtime/codec/kivo_base64.h"

#include <cstring>

#include "runtime/kivo_log.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Value of a Base64 character, or -1 for anything outside the alphabet.
int decode_char(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Number of "=" at the end of a well-formed text, or -1 when the text is malformed.
int checked_padding(const char* text, int len) {
  if (len % 4 != 0) return -1;
  int pad = 0;
  while (pad < len && text[len - 1 - pad] == '=') ++pad;
  if (pad > 2) return -1;
  for (int i = 0; i < len - pad; ++i)
    if (decode_char(static_cast<unsigned char>(text[i])) < 0) return -1;
  return pad;
}

}  // namespace

int Base64Encode(char* OrgString, char* Base64String, int OrgStringLen) {
  if (!OrgString || !Base64String || OrgStringLen < 0) {
    KIVO_LOGW("OrgString == NULL or Base64String == NULL\n\n");
    return 0;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(OrgString);
  int out = 0;
  int i = 0;
  for (; i + 2 < OrgStringLen; i += 3) {
    unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    Base64String[out++] = kAlphabet[(v >> 18) & 0x3F];
    Base64String[out++] = kAlphabet[(v >> 12) & 0x3F];
    Base64String[out++] = kAlphabet[(v >> 6) & 0x3F];
    Base64String[out++] = kAlphabet[v & 0x3F];
  }
  int rest = OrgStringLen - i;
  if (rest > 0) {
    unsigned v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    Base64String[out++] = kAlphabet[(v >> 18) & 0x3F];
    Base64String[out++] = kAlphabet[(v >> 12) & 0x3F];
    Base64String[out++] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    Base64String[out++] = '=';
  }
  Base64String[out] = '\0';
  return out;
}

int Base64Decode(char* OrgString, char* Base64String, int OrgStringLen) {
  if (!OrgString || !Base64String) {
    KIVO_LOGW("OrgString == NULL or Base64String == NULL\n\n");
    return 0;
  }
  if (OrgStringLen <= 0 || std::strlen(Base64String) != static_cast<size_t>(OrgStringLen)) return 0;
  const int pad = checked_padding(Base64String, OrgStringLen);
  if (pad < 0) return 0;

  auto* out = reinterpret_cast<unsigned char*>(OrgString);
  int n = 0;
  for (int i = 0; i < OrgStringLen; i += 4) {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = decode_char(static_cast<unsigned char>(Base64String[i + k]));
      v = (v << 6) | static_cast<unsigned>(d < 0 ? 0 : d);  // "=" counts as 0
    }
    out[n++] = static_cast<unsigned char>(v >> 16);
    out[n++] = static_cast<unsigned char>(v >> 8);
    out[n++] = static_cast<unsigned char>(v);
  }
  n -= pad;
  out[n] = '\0';
  return n;
}
