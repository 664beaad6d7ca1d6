// Opens the line to the Bluetooth controller: a serial port set to raw
// 8N1 at 1500000 baud with RTS/CTS flow control (a pseudo-terminal takes or
// ignores those settings), or a Unix stream socket that speaks H4 (a
// controller emulator's socket). The descriptor is non-blocking and
// close-on-exec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/kivo_fd.h"

inline constexpr unsigned BLE_UART_BAUD = 1500000;

// The open descriptor, or an invalid one (the reason is logged).
kivo_fd_t ble_uart_open(const char* path);
// Writes all of `len` bytes to a non-blocking descriptor, waiting up to
// `timeout_ms` for room when it is full. 0 done, -1 error or time-out.
int ble_uart_write_all(int fd, const uint8_t* data, size_t len, int timeout_ms);
