// One-time set-up of the crypto library before its first use.
//
// The daemon uses libcrypto for one cipher and one digest only. Left to
// itself, the library's first call reads the system's OpenSSL configuration
// file and sets up everything it names; that maps about half a megabyte more
// of the library into the daemon and lets a file outside the board's own data
// change how the packet cipher is provided. The configuration is therefore
// not loaded.
#pragma once

// Safe to call from any thread, any number of times; the first call wins.
void kivo_crypto_init();
