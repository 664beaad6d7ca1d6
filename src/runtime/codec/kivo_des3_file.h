// Pass-phrase encryption of whole files in the salted format of the openssl
// command's "des3 -salt -pbkdf2": the 8 bytes "Salted__", an 8-byte random
// salt, then the file in triple DES (EDE3) CBC with PKCS#7 padding. Key and
// IV come from PBKDF2-HMAC-SHA256 of the pass phrase and the salt with 10000
// iterations (the command's defaults), 24 key bytes followed by 8 IV bytes.
// A file either side wrote opens on the other side.
//
// The pass phrase stays in this process: no command line carries it.
#pragma once

#include <cstdint>
#include <string>

// Encrypts `in_path` into `out_path` (written through a temporary file and
// renamed into place). 0 or -1 (one log line); -2 on empty arguments.
[[nodiscard]] int kivo_des3_encrypt_file(const std::string& in_path, const std::string& out_path,
                                         const std::string& pass);

// Decrypts `in_path` into `out_path` (temporary file, renamed into place on
// success only). Fails on a missing "Salted__" header, a wrong pass phrase or
// a damaged file (bad padding), and when the plain text would pass
// `max_out_bytes`. 0 or -1; -2 on empty arguments.
[[nodiscard]] int kivo_des3_decrypt_file(const std::string& in_path, const std::string& out_path,
                                         const std::string& pass, int64_t max_out_bytes);
