// The packet cipher: sizes, agreement with the openssl command as an
// independent reference, and failure without stray reads or writes on
// malformed ciphertext (buffers are sized exactly, so the sanitizer build
// catches any overrun).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/codec/kivo_aes.h"
#include "runtime/codec/kivo_base64.h"
#include "runtime/kivo_shell.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

// The same sixteen key bytes are given as hex for openssl's -K, which takes the raw AES-128 key.
constexpr char kKey[] = "0123456789abcdef";
constexpr char kKeyHex[] = "30313233343536373839616263646566";

// Encrypts `text` in a buffer of exactly kivo_aes_encrypted_size bytes.
std::string encrypt(const std::string& text, const char* key = kKey) {
  // The buffer is zero-filled and sized by kivo_aes_encrypted_size. The memcpy also copies the
  // terminator (size + 1 bytes), and the Base64 result must fill the buffer exactly, up to its
  // NUL.
  std::vector<char> buf(kivo_aes_encrypted_size(text.size()), '\0');
  std::memcpy(buf.data(), text.c_str(), text.size() + 1);
  size_t size = 0;
  EXPECT_EQ(kivo_aes_encrypt(key, buf.data(), &size), 0);
  EXPECT_EQ(size, std::strlen(buf.data()));
  EXPECT_EQ(size + 1, buf.size()) << "kivo_aes_encrypted_size is exact";
  return std::string(buf.data(), size);
}

// Decrypts `b64` in a buffer of exactly its length + 1; on failure checks that
// the buffer is untouched and returns "<fail>".
std::string decrypt(const std::string& b64, const char* key = kKey) {
  // There is no spare room past the terminator, so decrypting in place must only shrink the text.
  std::vector<char> buf(b64.begin(), b64.end());
  buf.push_back('\0');
  size_t size = 0;
  if (kivo_aes_decrypt(key, buf.data(), &size) != 0) {
    // A failed decrypt must leave all b64.size() bytes of input as they were.
    EXPECT_EQ(std::string(buf.data(), b64.size()), b64) << "untouched on failure";
    return "<fail>";
  }
  EXPECT_EQ(size, std::strlen(buf.data()));
  return std::string(buf.data(), size);
}

// Base64 of raw ciphertext bytes.
std::string b64(const std::string& bytes) {
  // Four characters for every three bytes, rounded up, plus the NUL. For example, 16 bytes need 24
  // characters and a 25-byte buffer.
  std::vector<char> out((bytes.size() + 2) / 3 * 4 + 1);
  int n = Base64Encode(const_cast<char*>(bytes.data()), out.data(), static_cast<int>(bytes.size()));
  return std::string(out.data(), static_cast<size_t>(n));
}

std::string unb64(const std::string& text) {
  std::string in = text;
  // Decoding yields at most three bytes per four characters, plus room for a NUL.
  std::vector<char> out(in.size() / 4 * 3 + 1);
  int n = Base64Decode(out.data(), in.data(), static_cast<int>(in.size()));
  return std::string(out.data(), static_cast<size_t>(n));
}

// The openssl command's Base64 ciphertext of `plain` (which must already
// carry the "\n" the packet cipher appends).
std::string openssl_encrypt(const std::string& plain) {
  // The text is passed through a file. The options are ECB with the hex key, and Base64 output on
  // one line (-A). openssl's default PKCS padding matches the packet cipher.
  const std::string path = test_board_root() + "/openssl_plain.bin";
  write_file(path, plain);
  kivo_cmd_result_t r = kivo_runner_real()->run_argv(
      {"openssl", "enc", "-aes-128-ecb", "-K", kKeyHex, "-base64", "-A", "-in", path}, 10000);
  EXPECT_EQ(r.status, 0);
  while (!r.output.empty() && (r.output.back() == '\n' || r.output.back() == '\r')) r.output.pop_back();
  return r.output;
}

}  // namespace

// The cipher appends "\n" and then pads to 16 bytes with PKCS#7. "" becomes 1 byte, then 16 bytes,
// then 24 characters. 14 x's become 15 bytes, then 16, then 24. 15 x's become exactly 16 bytes, so
// a whole pad block is added: 32 bytes, 44 characters. 31 x's become 32 bytes, then 48, then 64.
TEST(Aes, CiphertextSizesFollowThePadding) {
  struct Case {
    std::string text;
    size_t b64_len;
  } cases[] = {
      {"", 24}, {"{}", 24}, {std::string(14, 'x'), 24}, {std::string(15, 'x'), 44}, {std::string(31, 'x'), 64},
  };
  for (const Case& c : cases) {
    std::string wire = encrypt(c.text);
    EXPECT_EQ(wire.size(), c.b64_len) << c.text.size();
    EXPECT_EQ(decrypt(wire), c.text + "\n") << c.text.size();
  }
}

TEST(Aes, AgreesWithTheOpensslCommand) {
  const std::string texts[] = {
      "{}",
      "{\"t\":\"status\"}",  // 15 bytes
      "{\"t\":\"cmd\",\"mac\":\"a1b2c3d4e5f6\",\"name\":\"客厅灯\",\"on\":1}",
  };
  for (const std::string& text : texts) {
    std::string reference = openssl_encrypt(text + "\n");
    ASSERT_FALSE(reference.empty());
    EXPECT_EQ(encrypt(text), reference) << text;
    EXPECT_EQ(decrypt(reference), text + "\n") << text;
  }
}

TEST(Aes, DecryptFailsOnMalformedCiphertext) {
  // 15 x's plus "\n" make one full block, and the added padding block gives the 32 bytes.
  const std::string good = encrypt(std::string(15, 'x'));  // 32 ciphertext bytes
  const std::string raw = unb64(good);
  ASSERT_EQ(raw.size(), 32u);
  struct Case {
    const char* what;
    std::string wire;
  } cases[] = {
      {"empty", ""},
      {"fewer than 16 bytes", "YWJj"},
      {"15 bytes", b64(raw.substr(0, 15))},
      {"not a multiple of 16", b64(raw.substr(0, 20))},
      {"truncated Base64", good.substr(0, 40)},
      {"first block only (bad padding)", b64(raw.substr(0, 16))},
      {"padding only", "="},
      {"double padding", "=="},
      {"short padded", "A=="},
      {"padding inside", "YW=I"},
      {"characters outside the alphabet", good.substr(0, 20) + "!!!!" + good.substr(24)},
      {"length not a multiple of 4", good + "A"},
      {"block of zeros", b64(std::string(16, '\0'))},
  };
  for (const Case& c : cases) {
    // The log is cleared so that each case must log its own failure.
    test_log().clear();
    EXPECT_EQ(decrypt(c.wire), "<fail>") << c.what;
    EXPECT_TRUE(test_log().contains("decrypt is fail!")) << c.what;
  }
}

TEST(Aes, DecryptWithTheWrongKeyFails) {
  const std::string wire = encrypt("{\"t\":\"pack\",\"i\":0}");
  EXPECT_EQ(decrypt(wire, "fedcba9876543210"), "<fail>");
  EXPECT_EQ(decrypt(wire), "{\"t\":\"pack\",\"i\":0}\n");
}

TEST(Aes, PlainTextStartingWithZeroIsRefused) {
  // The block has room for the padding. Three bytes starting with a zero byte encrypt to one
  // 16-byte block, and the decrypted text then begins with NUL.
  unsigned char block[16 + 17] = {0, 'a', 'b'};
  unsigned char key[16];
  std::memcpy(key, kKey, 16);
  int n = evp_aes_128_ecb_pck7_encrypt(key, block, 3);
  ASSERT_EQ(n, 16);
  EXPECT_EQ(decrypt(b64(std::string(reinterpret_cast<char*>(block), 16))), "<fail>");
}

TEST(Aes, HugeTextsRoundTripAndHugeGarbageFails) {
  std::string text(100 * 1024, 'k');
  std::string wire = encrypt(text);
  EXPECT_EQ(decrypt(wire), text + "\n");
  EXPECT_EQ(decrypt(std::string(131072, 'A')), "<fail>");  // 98304 zero bytes: bad padding
  EXPECT_EQ(decrypt(std::string(100000, 'A')), "<fail>");  // 75000 bytes: not whole blocks
}

TEST(Aes, RawBlockFunctionsReportLengths) {
  unsigned char key[16];
  std::memcpy(key, kKey, 16);
  // A 16-byte input gets a whole padding block, so the result is 32 bytes. The check below
  // confirms that the byte after the ciphertext is still zero.
  unsigned char buf[32 + 17] = "exactly sixteen!";
  int c = evp_aes_128_ecb_pck7_encrypt(key, buf, 16);
  EXPECT_EQ(c, 32);
  EXPECT_EQ(buf[32], 0);
  EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(key, buf, 32), 16);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "exactly sixteen!");
  // 15 bytes are not a whole block, and 17 bytes are not either; both give -1, and the second logs
  // the failure code.
  EXPECT_EQ(evp_aes_128_ecb_pck7_decrypt(key, buf, 15), -1);
  EXPECT_EQ(aes_ecb_paks7_decrypt(reinterpret_cast<char*>(buf), 17, key), -1);
  EXPECT_TRUE(test_log().contains("in ssl aes decrypt fail code: -1"));
}
