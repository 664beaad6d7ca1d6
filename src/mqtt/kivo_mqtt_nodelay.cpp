// TCP_NODELAY on the broker connections. See kivo_mqtt_nodelay.h.
#include "mqtt/kivo_mqtt_nodelay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

int uri_port(const char* uri) {
  const char* colon = uri ? strrchr(uri, ':') : nullptr;
  if (!colon || colon[1] == '\0' || strchr(colon, '/')) return -1;
  char* end = nullptr;
  const long port = strtol(colon + 1, &end, 10);
  return (*end == '\0' && port > 0 && port <= 65535) ? static_cast<int>(port) : -1;
}

int peer_port(int fd) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  if (peer.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
  if (peer.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
  return -1;
}

// Whether `fd` is a TCP socket whose peer is `port`.
bool leads_to(int fd, int port) {
  int type = 0;
  socklen_t tl = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) == 0 && type == SOCK_STREAM && peer_port(fd) == port;
}

// The process's TCP sockets whose peer is `port`, read from /proc/self/fd.
std::vector<int> broker_sockets(int port) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return fds;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
    if (leads_to(static_cast<int>(fd), port)) fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  return fds;
}

int set_on(const std::vector<int>& fds, int opt) {
  int changed = 0;
  const int on = 1;
  for (int fd : fds)
    if (setsockopt(fd, IPPROTO_TCP, opt, &on, sizeof on) == 0) ++changed;
  return changed;
}

// The broker sockets the last immediate acknowledgement found. A PUBACK
// arrives for every confirmed publication, so they are reused while each
// still leads to the broker's port instead of reading /proc every time;
// a reconnection (a closed or reused descriptor) makes the next call look
// again.
std::mutex g_ack_lock;
int g_ack_port = -1;
std::vector<int> g_ack_fds;

}  // namespace

int kivo_mqtt_nodelay(const char* uri) {
  const int port = uri_port(uri);
  return port < 0 ? -1 : set_on(broker_sockets(port), TCP_NODELAY);
}

int kivo_mqtt_quickack(const char* uri) {
  const int port = uri_port(uri);
  if (port < 0) return -1;
  std::lock_guard<std::mutex> g(g_ack_lock);
  bool valid = port == g_ack_port && !g_ack_fds.empty();
  for (size_t i = 0; valid && i < g_ack_fds.size(); ++i) valid = leads_to(g_ack_fds[i], port);
  if (!valid) {
    g_ack_port = port;
    g_ack_fds = broker_sockets(port);
  }
  return set_on(g_ack_fds, TCP_QUICKACK);
}
