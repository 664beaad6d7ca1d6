// The link list of the sub-device TCP server (with its caps and the idle
// time-out), the reply send on a link and the per-link reassembly of JSON
// objects from the byte stream.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "model/registry/kivo_devlist.h"
#include "protocol/pipeline/kivo_request.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/codec/kivo_json_frame.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_stats.h"

// Sub-device links open now, the most open at once, and connections refused
// for the link limits (health snapshot).
static kivo_stat g_tcp_links("tcp.links");
static kivo_stat g_tcp_links_high("tcp.links_high_water");
static kivo_stat g_tcp_refused("tcp.refused");

std::atomic<subdev_tcp_link_list_t*> subdev_tcp_link_list{nullptr};

namespace {

// How long a reply may wait for room in a link's send buffer. A device keeps
// up with its replies, so a buffer that stays full this long belongs to a
// peer that stopped reading; the pipeline thread that writes every reply must
// not wait on it longer.
constexpr int kLinkSendTimeoutMs = 200;

// Caller holds list->lock.
int maxfd_update_locked(subdev_tcp_link_list_t* list) {
  int m = -1;
  for (const auto& l : list->links) m = std::max(m, l->fd);
  list->max_fd = m;
  return m;
}

// Caller holds list->lock.
subdev_tcp_link* find_locked(subdev_tcp_link_list_t* list, int fd) {
  for (const auto& l : list->links)
    if (l->fd == fd) return l.get();
  return nullptr;
}

bool same_peer(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

// Keeps the buffer text from its first "{" on (nothing when there is none).
void keep_from_first_brace(char* buf, const char* from) {
  const char* brace = std::strchr(from, '{');
  if (!brace) {
    std::memset(buf, 0, KIVO_SUBDEV_TCP_BUF_SIZE);
    return;
  }
  size_t rest = std::strlen(brace);
  std::memmove(buf, brace, rest);
  std::memset(buf + rest, 0, KIVO_SUBDEV_TCP_BUF_SIZE - rest);
}

}  // namespace

int kivo_subdev_tcp_link_list_init(subdev_tcp_link_list_t* list) {
  if (!list) return -1;
  std::lock_guard<std::mutex> g(list->lock);
  list->links.clear();
  list->list_size = 0;
  list->max_fd = -1;
  return 0;
}

std::unique_ptr<subdev_tcp_link> kivo_subdev_tcp_link_create(subdev_tcp_link_list_t* list, int fd,
                                                             const sockaddr_in* ip_addr) {
  if (!list || !ip_addr || fd < 0) {
    KIVO_LOGW("list or ip_addr is NULL  or fd < 0\n");
    return nullptr;
  }
  std::unique_ptr<subdev_tcp_link> link(new (std::nothrow) subdev_tcp_link());
  if (!link) {
    KIVO_LOG_NO_MEM_MALLOC(sizeof(subdev_tcp_link), nullptr);
    kivo_progress_exit("malloc failed!!!");
  }
  link->fd = fd;
  link->ip_addr = *ip_addr;
  return link;
}

int kivo_subdev_tcp_link_insert(subdev_tcp_link_list_t* list, std::unique_ptr<subdev_tcp_link> link) {
  if (!list || !link) {
    KIVO_LOGW("list or  link is NULL\n");
    return -1;
  }
  std::lock_guard<std::mutex> g(list->lock);
  if (list->list_size >= KIVO_SUBDEV_TCP_MAX_LINKS) {
    KIVO_LOGW("client_fd [%d] refused: %d links are open already\n", link->fd, list->list_size);
    g_tcp_refused.add();
    return -1;
  }
  const in_addr_t peer = link->ip_addr.sin_addr.s_addr;
  const auto from_peer = std::count_if(list->links.begin(), list->links.end(),
                                       [peer](const auto& l) { return l->ip_addr.sin_addr.s_addr == peer; });
  if (from_peer >= KIVO_SUBDEV_TCP_MAX_LINKS_PER_PEER) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &link->ip_addr.sin_addr, ip, sizeof ip);
    KIVO_LOGW("client_fd [%d] refused: %d links from %s are open already\n", link->fd, static_cast<int>(from_peer),
              ip);
    g_tcp_refused.add();
    return -1;
  }
  link->last_object_ms = kivo_clock_mono_ms();
  list->max_fd = std::max(list->max_fd, link->fd);
  list->links.push_back(std::move(link));
  list->list_size = static_cast<int>(list->links.size());
  g_tcp_links.set(list->links.size());
  g_tcp_links_high.raise_to(list->links.size());
  return 0;
}

int kivo_subdev_tcp_link_delete(subdev_tcp_link_list_t* list, int fd) {
  if (!list || fd < 0) {
    KIVO_LOGW("list is NULL  or fd < 0\n");
    return -1;
  }
  std::unique_ptr<subdev_tcp_link> gone;
  {
    std::lock_guard<std::mutex> g(list->lock);
    if (list->links.empty()) {
      KIVO_LOGW("list haven't any node\n");
      return -1;
    }
    auto it = std::find_if(list->links.begin(), list->links.end(), [fd](const auto& l) { return l->fd == fd; });
    if (it == list->links.end()) {
      KIVO_LOGW("list haven't this node\n");
      return -1;
    }
    gone = std::move(*it);
    list->links.erase(it);
    list->list_size = static_cast<int>(list->links.size());
    g_tcp_links.set(list->links.size());
    if (fd >= list->max_fd) maxfd_update_locked(list);
  }
  // No reply can reach the link any more (it is off the list). Clear the
  // number from the registry while it is still ours, then release it.
  (void)product_subdev_clear_fd(fd);
  (void)kivo_socket_close(fd);
  return 0;
}

int kivo_subdev_tcp_link_maxfd_update(subdev_tcp_link_list_t* list) {
  if (!list) return -1;
  std::lock_guard<std::mutex> g(list->lock);
  return maxfd_update_locked(list);
}

std::vector<int> kivo_subdev_tcp_fd_snapshot(subdev_tcp_link_list_t* list) {
  std::vector<int> fds;
  if (!list) return fds;
  std::lock_guard<std::mutex> g(list->lock);
  fds.reserve(list->links.size());
  for (const auto& l : list->links) fds.push_back(l->fd);
  return fds;
}

int kivo_subdev_tcp_link_count(subdev_tcp_link_list_t* list) {
  if (!list) return 0;
  std::lock_guard<std::mutex> g(list->lock);
  return list->list_size;
}

int64_t kivo_subdev_tcp_expire_idle(subdev_tcp_link_list_t* list, int64_t now_ms) {
  if (!list) return INT64_MAX;
  std::vector<int> idle;
  int64_t next = INT64_MAX;
  {
    std::lock_guard<std::mutex> g(list->lock);
    for (const auto& l : list->links) {
      const int64_t due = l->last_object_ms + KIVO_SUBDEV_TCP_IDLE_MS;
      if (now_ms >= due)
        idle.push_back(l->fd);
      else
        next = std::min(next, due);
    }
  }
  for (int fd : idle) {
    KIVO_LOGW("client_fd [%d] sent no complete object for %lld s, closed\n", fd,
              static_cast<long long>(KIVO_SUBDEV_TCP_IDLE_MS / 1000));
    (void)kivo_subdev_tcp_link_delete(list, fd);
  }
  return next;
}

int kivo_subdev_tcp_link_send(int fd, const sockaddr_in* peer, const char* data, size_t size) {
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  if (!list || fd < 0 || !data) return -3;
  std::lock_guard<std::mutex> g(list->lock);
  subdev_tcp_link* link = find_locked(list, fd);
  if (!link) return -3;
  if (peer && peer->sin_port != 0 && !same_peer(*peer, link->ip_addr)) return -3;
  if (link->stalled) return -1;
  if (kivo_socket_send_all(fd, data, size, kLinkSendTimeoutMs) >= 0 &&
      kivo_socket_send_all(fd, "\n", 1, kLinkSendTimeoutMs) >= 0)
    return static_cast<int>(size + 1);
  // Part of a reply may be on the wire, so the stream can no longer be
  // framed: the link is shut down (the receive thread then removes it as a
  // closed peer) and takes no more replies.
  link->stalled = true;
  KIVO_LOGW("link fd [%d] does not take its replies, shut down\n", fd);
  (void)shutdown(fd, SHUT_RDWR);
  return -1;
}

int kivo_subdev_tcp_data_enqueue(subdev_tcp_link* link, const char* data, int dlen) {
  if (!link || !data || dlen <= 0) {
    KIVO_LOGW("link or data is NULL,or dlen <= 0\n");
    return -1;
  }
  if (static_cast<size_t>(dlen) > KIVO_SOCKET_TEXT_MAX) {
    KIVO_LOGW("input data is more than %d bytes\n", static_cast<int>(KIVO_SOCKET_TEXT_MAX));
    return -1;
  }
  char buf[KIVO_SUBDEV_TCP_BUF_SIZE] = {0};
  std::memcpy(buf, data, static_cast<size_t>(dlen));
  dev_socket_t sock{};
  sock.fd = link->fd;
  sock.ip_addr = link->ip_addr;
  sock.type = SOCKET_CONNECT_TYPE_TCP;
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = buf;
  req.size = static_cast<uint32_t>(dlen);
  req.sockinfo = &sock;
  req.ctx = nullptr;
  req.ctx_kind = REQUEST_CTX_NONE;
  if (kivo_socket_request_enqueue(&req) != 0) {
    KIVO_LOGW("kivo_request_queue_send is fail!\n");
    return -1;
  }
  return 0;
}

int kivo_subdev_tcp_data_buffer_handle(subdev_tcp_link* link, const char* data, int dlen) {
  if (!link || !data || dlen <= 0) {
    KIVO_LOGW("link or data is NULL,or dlen <= 0\n");
    return -1;
  }
  char* buf = link->data_buffer;
  const size_t add = strnlen(data, static_cast<size_t>(dlen));  // the received text
  size_t have = strnlen(buf, KIVO_SUBDEV_TCP_BUF_SIZE - 1);
  if (have > 0 && !std::strchr(buf, '{')) {
    std::memset(buf, 0, KIVO_SUBDEV_TCP_BUF_SIZE);
    have = 0;
  }
  if (have + add > KIVO_SOCKET_TEXT_MAX) {
    KIVO_LOGW("buffer data length is %d ,input data is %d,that sum is more than %d,clear it.\n",
              static_cast<int>(have), dlen, static_cast<int>(KIVO_SOCKET_TEXT_MAX));
    std::memset(buf, 0, KIVO_SUBDEV_TCP_BUF_SIZE);
    return -1;
  }
  std::memcpy(buf + have, data, add);
  buf[have + add] = '\0';

  int taken = 0;
  char work[KIVO_SUBDEV_TCP_BUF_SIZE];
  for (;;) {
    char* end = buf[0] ? kivo_json_package_get(buf, work, sizeof work) : nullptr;
    if (!end) {
      keep_from_first_brace(buf, buf);
      KIVO_LOGW("haven't json package\n");
      return taken > 0 ? 0 : -1;
    }
    link->last_object_ms = kivo_clock_mono_ms();  // a complete object keeps the link
    if (kivo_subdev_tcp_data_enqueue(link, work, static_cast<int>(std::strlen(work))) != 0) {
      KIVO_LOGW("kivo_subdev_tcp_data_enqueue failed\n");
      return -1;
    }
    ++taken;
    keep_from_first_brace(buf, end + 1);
  }
}
