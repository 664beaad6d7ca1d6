// Salted triple-DES file encryption. See kivo_des3_file.h.
#include "runtime/codec/kivo_des3_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "runtime/kivo_crypto_init.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

namespace {

// Encrypts or decrypts a whole file with a pass phrase. crypt_file opens the input and gets a
// salt: random when encrypting, or read after the "Salted__" header when decrypting. It derives
// key and IV with derive, then run_cipher streams the rest through triple-DES CBC in 64 KiB chunks
// into a mkstemp temporary file beside the target. Each step runs only while why is still null, so
// the first failure skips the rest and names itself in one log line. The temporary file is renamed
// over the target only on success and is removed otherwise.
constexpr char kMagic[8] = {'S', 'a', 'l', 't', 'e', 'd', '_', '_'};
constexpr int kSaltLen = 8;
constexpr int kKeyLen = 24;
constexpr int kIvLen = 8;
constexpr int kIterations = 10000;
constexpr size_t kChunk = 64 * 1024;

// Key and IV from the pass phrase and the salt. True on success.
bool derive(const std::string& pass, const unsigned char* salt, unsigned char* key, unsigned char* iv) {
  // One PBKDF2 call yields 32 bytes: the first 24 become the key and the last 8 the IV, and out is
  // cleansed so the derived bytes do not outlive the call.
  unsigned char out[kKeyLen + kIvLen];
  if (PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt, kSaltLen, kIterations, EVP_sha256(),
                        sizeof out, out) != 1)
    return false;
  memcpy(key, out, kKeyLen);
  memcpy(iv, out + kKeyLen, kIvLen);
  OPENSSL_cleanse(out, sizeof out);
  return true;
}

bool write_all(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write counts as failure, so the loop cannot spin without progress.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads up to `n` bytes (fewer only at the end of the file); -1 on error.
ssize_t read_full(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  // Loops because read may return fewer bytes than asked; a 100 000-byte file reads as 65 536,
  // then 34 464, then 0.
  while (got < n) {
    const ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Runs the cipher over the rest of `in` into `out`. Decryption stops (false)
// when the output would pass `max_out`. `why` names a failure.
bool run_cipher(EVP_CIPHER_CTX* ctx, int in, int out, int64_t max_out, const char** why) {
  std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
  // An update may emit up to one block more than its input, and the final call adds at most one
  // 8-byte DES block, so 16 spare bytes are enough.
  std::unique_ptr<unsigned char[]> obuf(new unsigned char[kChunk + 16]);
  int64_t total = 0;
  for (;;) {
    const ssize_t n = read_full(in, buf.get(), kChunk);
    if (n < 0) {
      *why = "read failed";
      return false;
    }
    int olen = 0;
    if (n > 0 && EVP_CipherUpdate(ctx, obuf.get(), &olen, buf.get(), static_cast<int>(n)) != 1) {
      *why = "cipher failed";
      return false;
    }
    // n == 0 marks the end of the input: the final call adds the padding when encrypting, or
    // checks and strips it when decrypting.
    if (n == 0 && EVP_CipherFinal_ex(ctx, obuf.get(), &olen) != 1) {
      *why = "wrong pass phrase or damaged file";
      return false;
    }
    total += olen;
    // A max_out of 0 or less disables the bound, and encryption always passes 0; the check comes
    // before the write, so an over-bound chunk never reaches the file.
    if (max_out > 0 && total > max_out) {
      *why = "plain text over the size bound";
      return false;
    }
    if (!write_all(out, obuf.get(), static_cast<size_t>(olen))) {
      *why = "write failed";
      return false;
    }
    if (n == 0) return true;
  }
}

int crypt_file(const std::string& in_path, const std::string& out_path, const std::string& pass, bool encrypt,
              int64_t max_out) {
  if (in_path.empty() || out_path.empty() || pass.empty()) {
    KIVO_LOG_INVALID_ARG(in_path.empty() ? "in_path" : out_path.empty() ? "out_path" : "pass");
    return -2;
  }
  kivo_crypto_init();
  const char* why = nullptr;
  kivo_fd_t in(open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string tmp = out_path + ".tmp.XXXXXX";
  kivo_fd_t out;
  unsigned char salt[kSaltLen], key[kKeyLen], iv[kIvLen];
  kivo_evp_cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!in.valid()) {
    why = "cannot open the input";
  } else if (!ctx) {
    why = "no cipher context";
  } else if (encrypt) {
    if (RAND_bytes(salt, kSaltLen) != 1) why = "no random salt";
  } else {
    // Sixteen bytes: the magic, then the salt; a shorter file or another magic is rejected.
    unsigned char head[sizeof kMagic + kSaltLen];
    if (read_full(in.get(), head, sizeof head) != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, kMagic, sizeof kMagic) != 0)
      why = "not a salted file";
    else
      memcpy(salt, head + sizeof kMagic, kSaltLen);
  }
  if (!why && !derive(pass, salt, key, iv)) why = "key derivation failed";
  if (!why && EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1)
    why = "cipher set-up failed";
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(iv, sizeof iv);
  if (!why) {
    // mkstemp rewrites the XXXXXX in tmp in place, so tmp then names the real file for rename and
    // unlink.
    out.reset(mkstemp(tmp.data()));
    if (!out.valid()) why = "cannot create the output";
  }
  if (!why && encrypt &&
      (!write_all(out.get(), reinterpret_cast<const unsigned char*>(kMagic), sizeof kMagic) ||
       !write_all(out.get(), salt, kSaltLen)))
    why = "write failed";
  // The result is ignored because every false return of run_cipher sets why.
  if (!why) (void)run_cipher(ctx.get(), in.get(), out.get(), encrypt ? 0 : max_out, &why);
  // release hands the descriptor out of kivo_fd_t so it is not closed twice; afterwards out is
  // invalid.
  if (!why && (fsync(out.get()) != 0 || close(out.release()) != 0)) why = "write failed";
  if (!why && rename(tmp.c_str(), out_path.c_str()) != 0) why = "cannot move into place";
  if (why) {
    // out is still valid when the failure came before close; after it, access finds the temporary
    // file that a failed rename left.
    if (out.valid() || access(tmp.c_str(), F_OK) == 0) (void)unlink(tmp.c_str());
    KIVO_LOGW("%s %s: %s\n", encrypt ? "encrypting" : "decrypting", in_path.c_str(), why);
    return -1;
  }
  return 0;
}

}  // namespace

int kivo_des3_encrypt_file(const std::string& in_path, const std::string& out_path, const std::string& pass) {
  return crypt_file(in_path, out_path, pass, true, 0);
}

int kivo_des3_decrypt_file(const std::string& in_path, const std::string& out_path, const std::string& pass,
                           int64_t max_out_bytes) {
  return crypt_file(in_path, out_path, pass, false, max_out_bytes);
}
