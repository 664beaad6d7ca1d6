// The controller's line: terminal set-up or socket connection.
#include "ble/ble_uart.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "runtime/kivo_log.h"

namespace {

// Opens the controller's line and writes to it. ble_uart_open stats the path and connects a Unix
// stream socket when the path is one. Otherwise it opens the path as a terminal and sets it raw,
// falling back to raw mode alone when the full settings are refused. ble_uart_write_all loops over
// partial writes, waiting with poll whenever the descriptor is full.
kivo_fd_t open_socket(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path needs room for the terminating zero, which strncpy then leaves in the
  // zero-initialised last byte.
  if (std::strlen(path) >= sizeof(addr.sun_path)) {
    KIVO_LOGE("controller socket path too long: %s\n", path);
    return kivo_fd_t{};
  }
  std::strncpy(addr.sun_path, path, sizeof(addr.sun_path) - 1);
  kivo_fd_t fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() || ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    KIVO_LOGE("connect %s: %s\n", path, std::strerror(errno));
    return kivo_fd_t{};
  }
  // The descriptor is made non-blocking only after connect, so the connect itself waits.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return kivo_fd_t{};
  return fd;
}

}  // namespace

kivo_fd_t ble_uart_open(const char* path) {
  if (path == nullptr || path[0] == '\0') return kivo_fd_t{};
  struct stat st{};
  // A failing stat falls through to opening the path as a terminal.
  if (::stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) return open_socket(path);
  kivo_fd_t fd(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    KIVO_LOGE("open %s: %s\n", path, std::strerror(errno));
    return fd;
  }
  termios tio{};
  if (::tcgetattr(fd.get(), &tio) != 0) {
    KIVO_LOGE("%s is not a serial port: %s\n", path, std::strerror(errno));
    return kivo_fd_t{};
  }
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD | CRTSCTS;
  // One stop bit and no parity; together with cfmakeraw's 8-bit characters that gives 8N1.
  tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, B1500000);
  ::cfsetospeed(&tio, B1500000);
  if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
    // A pseudo-terminal may refuse the speed or the flow control: raw mode
    // is what matters there.
    KIVO_LOGW("%s: speed/flow control not taken (%s), raw mode only\n", path, std::strerror(errno));
    ::tcgetattr(fd.get(), &tio);
    ::cfmakeraw(&tio);
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
      KIVO_LOGE("%s: raw mode refused: %s\n", path, std::strerror(errno));
      return kivo_fd_t{};
    }
  }
  ::tcflush(fd.get(), TCIOFLUSH);
  return fd;
}

int ble_uart_write_all(int fd, const uint8_t* data, size_t len, int timeout_ms) {
  bool socket = true;
  while (len > 0) {
    // A controller's socket whose peer went away must not raise SIGPIPE.
    ssize_t n = socket ? ::send(fd, data, len, MSG_NOSIGNAL) : ::write(fd, data, len);
    // The first ENOTSOCK switches to plain write for the rest of the call.
    if (n < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (n > 0) {
      data += n;
      len -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLOUT, 0};
    // The time-out applies to each wait for room, not to the whole write; a write that returns
    // zero bytes also leads here.
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
  }
  return 0;
}
