// Preloaded into the LE controller emulator when the kernel offers no
// AF_ALG crypto sockets: socket(AF_ALG, ...) gets a dummy descriptor (an
// unconnected Unix socket), and bind, setsockopt and accept on such a
// descriptor succeed. The emulator opens these sockets at start but uses
// them only for pairing, which the provisioning link never does.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AF_ALG
#define AF_ALG 38
#endif

#define DUMMY_MAX 1024
static unsigned char dummy[DUMMY_MAX];

static int is_dummy(int fd) { return fd >= 0 && fd < DUMMY_MAX && dummy[fd]; }

static int make_dummy(void) {
  static int (*real_socket)(int, int, int);
  if (!real_socket) real_socket = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  int fd = real_socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd >= 0 && fd < DUMMY_MAX) dummy[fd] = 1;
  return fd;
}

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  if (domain == AF_ALG) return make_dummy();
  return real(domain, type, protocol);
}

int bind(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "bind");
  if (is_dummy(fd)) return 0;
  return real(fd, addr, len);
}

int setsockopt(int fd, int level, int name, const void* val, socklen_t len) {
  static int (*real)(int, int, int, const void*, socklen_t);
  if (!real) real = (int (*)(int, int, int, const void*, socklen_t))dlsym(RTLD_NEXT, "setsockopt");
  if (is_dummy(fd)) return 0;
  return real(fd, level, name, val, len);
}

int accept(int fd, struct sockaddr* addr, socklen_t* len) {
  static int (*real)(int, struct sockaddr*, socklen_t*);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*))dlsym(RTLD_NEXT, "accept");
  if (is_dummy(fd)) return make_dummy();
  return real(fd, addr, len);
}

int accept4(int fd, struct sockaddr* addr, socklen_t* len, int flags) {
  static int (*real)(int, struct sockaddr*, socklen_t*, int);
  if (!real) real = (int (*)(int, struct sockaddr*, socklen_t*, int))dlsym(RTLD_NEXT, "accept4");
  if (is_dummy(fd)) return make_dummy();
  return real(fd, addr, len, flags);
}

int close(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "close");
  if (fd >= 0 && fd < DUMMY_MAX) dummy[fd] = 0;
  return real(fd);
}
