// A move-only owner of a file descriptor.
#pragma once

#include <unistd.h>

class kivo_fd_t {
 public:
  kivo_fd_t() = default;
  explicit kivo_fd_t(int fd) : fd_(fd) {}
  kivo_fd_t(const kivo_fd_t&) = delete;
  kivo_fd_t& operator=(const kivo_fd_t&) = delete;
  kivo_fd_t(kivo_fd_t&& other) noexcept : fd_(other.release()) {}
  kivo_fd_t& operator=(kivo_fd_t&& other) noexcept {
    // Self-move is skipped; otherwise the held descriptor is closed and this owner takes the
    // other's, leaving the other at -1.
    if (this != &other) reset(other.release());
    return *this;
  }
  ~kivo_fd_t() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it; the caller then owns it and this object holds -1.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor when it is non-negative, then holds `fd`; the default -1 leaves the
  // owner empty.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
