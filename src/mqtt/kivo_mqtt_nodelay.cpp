// TCP_NODELAY on the broker connections. See kivo_mqtt_nodelay.h.
#include "mqtt/kivo_mqtt_nodelay.h"

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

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

// Sets the TCP option `opt` to 1 on the process's TCP sockets whose peer is
// the port of `uri`. The number changed, -1 when the URI names no port.
int set_on_broker_sockets(const char* uri, int opt) {
  const int port = uri_port(uri);
  if (port < 0) return -1;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  int changed = 0;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long fd = strtol(e->d_name, &end, 10);
    if (*end != '\0' || fd < 0 || fd == dirfd(dir)) continue;
    int type = 0;
    socklen_t tl = sizeof type;
    if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM) continue;
    if (peer_port(static_cast<int>(fd)) != port) continue;
    const int on = 1;
    if (setsockopt(static_cast<int>(fd), IPPROTO_TCP, opt, &on, sizeof on) == 0) ++changed;
  }
  closedir(dir);
  return changed;
}

}  // namespace

int kivo_mqtt_nodelay(const char* uri) { return set_on_broker_sockets(uri, TCP_NODELAY); }

int kivo_mqtt_quickack(const char* uri) { return set_on_broker_sockets(uri, TCP_QUICKACK); }
