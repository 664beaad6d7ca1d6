// Serial port set-up for the radio module. See fastcon_uart.h.
#include "fastcon/link/fastcon_uart.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"

namespace {

// Pairs each termios speed constant with its numeric rate, so callers can pass a plain integer.
struct speed_row_t {
  speed_t code;
  int baud;
};
// The module's firmware talks at these rates only.
constexpr speed_row_t kSpeeds[] = {
    {B38400, 38400}, {B19200, 19200}, {B9600, 9600}, {B4800, 4800}, {B2400, 2400}, {B1200, 1200}, {B300, 300},
};

}  // namespace

int uart_speed_set(int fd, int speed) {
  // A rate outside the table falls through to -1 without touching the port.
  for (const speed_row_t& row : kSpeeds) {
    if (row.baud != speed) continue;
    termios opt{};
    if (tcgetattr(fd, &opt) != 0) {
      KIVO_LOGW("tcgetattr fd error \n");
      return -1;
    }
    // Discards queued input and output so that no bytes at the old rate remain; the same flush is
    // repeated after the change.
    tcflush(fd, TCIOFLUSH);
    cfsetispeed(&opt, row.code);
    cfsetospeed(&opt, row.code);
    if (tcsetattr(fd, TCSANOW, &opt) != 0) {
      KIVO_LOGW("tcsetattr fd error \n");
      return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return 0;
  }
  return -1;
}

int uart_parity_set(int fd, int data_bits, int stop_bits, char parity) {
  termios opt{};
  if (tcgetattr(fd, &opt) != 0) {
    KIVO_LOGW("tcgetattr fd \n");
    return -1;
  }
  // CLOCAL makes the port ignore modem control lines, and CREAD enables the receiver.
  opt.c_cflag |= CLOCAL | CREAD;
  // CSIZE is cleared first because CS7 and CS8 share its bits.
  opt.c_cflag &= ~CSIZE;
  switch (data_bits) {
    case 7: opt.c_cflag |= CS7; break;
    case 8: opt.c_cflag |= CS8; break;
    default: KIVO_LOGW("Unsupported data size.\n"); return -1;
  }
  switch (parity) {
    case 'n': case 'N':
      opt.c_cflag &= ~PARENB;
      opt.c_iflag &= ~INPCK;
      break;
    case 'o': case 'O':
      opt.c_cflag |= PARODD | PARENB;
      opt.c_iflag |= INPCK;
      break;
    case 'e': case 'E':
      opt.c_cflag |= PARENB;
      opt.c_cflag &= ~PARODD;
      opt.c_iflag |= INPCK;
      break;
    // Space parity is set up as no parity. Its clearing of CSTOPB is then overridden by the
    // stop-bit switch below.
    case 's': case 'S':
      opt.c_cflag &= ~PARENB;
      opt.c_cflag &= ~CSTOPB;
      break;
    default: KIVO_LOGW("Unsupported parity.\n"); return -1;
  }
  switch (stop_bits) {
    case 1: opt.c_cflag &= ~CSTOPB; break;
    case 2: opt.c_cflag |= CSTOPB; break;
    default: KIVO_LOGW("Unsupported stopbits.\n"); return -1;
  }
  // Turns off line editing, echo and signal characters, so bytes are delivered as they arrive.
  opt.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
  opt.c_oflag &= ~(OPOST | ONLCR | OCRNL);
  // Turns off CR/LF translation and XON/XOFF, so every binary byte of a frame passes through
  // unchanged.
  opt.c_iflag &= ~(ICRNL | INLCR | IGNCR | IXON | IXOFF | IXANY);
  // With both values zero, a read returns at once with whatever is waiting, possibly nothing.
  opt.c_cc[VMIN] = 0;
  opt.c_cc[VTIME] = 0;
  // Drops any input received under the old settings.
  tcflush(fd, TCIFLUSH);
  if (tcsetattr(fd, TCSANOW, &opt) != 0) {
    KIVO_LOGW("tcsetattr fd \n");
    return -1;
  }
  return 0;
}

int uart_open(const char* path, int speed, int data_bits, int stop_bits, char parity) {
  if (path == nullptr) return -1;
  const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  bool ok = true;
  // The framing is set only after the speed has been set successfully.
  if (uart_speed_set(fd, speed) != 0) {
    KIVO_LOGW("set uart_speed_set faield \n");
    ok = false;
  } else if (uart_parity_set(fd, data_bits, stop_bits, parity) != 0) {
    KIVO_LOGW("set uart_parity_set faield \n");
    ok = false;
  }
  if (!ok) {
    close(fd);
    // This blocks the caller for 1000 ms before -1 is returned.
    kivo_clock_sleep_ms(1000);
    return -1;
  }
  return fd;
}
