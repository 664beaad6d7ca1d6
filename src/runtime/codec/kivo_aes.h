// The packet cipher: AES-128-ECB with PKCS#7 padding over the text plus "\n",
// then Base64. Keys are 16-character texts; their first 16 bytes are the key.
// Buffers are in place: the caller's buffer must hold the larger form, that is
// kivo_aes_encrypted_size(plain length) bytes for encryption (the Base64 text
// is always longer than the plain text it decrypts to).
#pragma once

#include <cstddef>

// Bytes the buffer of kivo_aes_encrypt must hold for a text of `plain_len`
// characters: the Base64 text of the padded ciphertext of text + "\n", plus a zero.
constexpr size_t kivo_aes_encrypted_size(size_t plain_len) {
  size_t cipher = (plain_len + 1) / 16 * 16 + 16;
  return (cipher + 2) / 3 * 4 + 1;
}

// Encrypts the NUL-terminated text in `data` in place into Base64; `*size`
// receives the text length. 0 or -1; `data` is untouched on failure.
[[nodiscard]] int kivo_aes_encrypt(const char* aes_key, char* data, size_t* size);
// Decrypts the NUL-terminated Base64 text in `data` in place; the plain text
// keeps the sender's trailing "\n". `data` is untouched on failure. 0 or -1.
[[nodiscard]] int kivo_aes_decrypt(const char* aes_key, char* data, size_t* size);

// Raw block cipher in place. Encrypt returns the ciphertext length (multiple
// of 16, always longer than the input; the buffer must hold data_len + 17
// bytes) and writes a zero after it. Decrypt returns the plain length and
// writes a zero after it; -1 below 16 bytes or on any failure.
int evp_aes_128_ecb_pck7_encrypt(const unsigned char* key, unsigned char* data, unsigned int data_len);
int evp_aes_128_ecb_pck7_decrypt(const unsigned char* key, unsigned char* data, unsigned int data_len);
// The same with the argument order (data, length, key); failures are logged.
int aes_ecb_paks7_encrypt(char* data, unsigned int lenth, unsigned char* key);
int aes_ecb_paks7_decrypt(char* data, unsigned int lenth, unsigned char* key);
