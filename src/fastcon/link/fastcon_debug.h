// Log classes of the fastcon modules (bits of the fastcon log mask) and the
// hex dump of frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kivo_log.h"

inline constexpr debug_t FA_DBG_ERROR = 0x01;  // failures, "[%s]..." with the operation name
inline constexpr debug_t FA_DBG_LOG = 0x02;    // progress lines
inline constexpr debug_t FA_DBG_HEX = 0x04;    // hex dumps of every frame sent and received
inline constexpr debug_t FA_DBG_JSON = 0x08;   // JSON complaints, "[FA_CJSON]..."
// The mask the fastcon service starts with: every class on.
inline constexpr debug_t FA_DBG_DEFAULT = 0x0F;

// Under the hex class: `title` followed by "%02x " per byte, on one line. The
// `secret_len` bytes from `secret_at` (a network key) print as "** ".
void fastcon_hex_dump(const char* title, const uint8_t* data, size_t n, size_t secret_at = 0, size_t secret_len = 0);
