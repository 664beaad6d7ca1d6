// The threads of the sub-device TCP server: the accept loop on port 1813 and
// the receive thread that polls every link.
//
// The server thread takes every connection as it comes (a burst of them must
// not hold a device's first packet back); the caps of the link list turn away
// what one peer or too many peers would take. The receive thread snapshots
// the link descriptors under the list lock, waits on them with poll() (no
// descriptor-number limit) together with a wake-up pipe that the server
// writes when it adds a link, reads up to 1024 bytes per ready link and hands
// the bytes to reassembly; a link whose peer has closed is deleted, and so is
// a link that has sent no complete object for two minutes.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_subdev_tcp.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_system.h"
#include "runtime/kivo_thread.h"

namespace {

// A stop shuts the listening socket down, which wakes the poll at once; the
// slice only bounds the wait should that ever be missed.
constexpr int kAcceptSliceMs = 5000;
constexpr int kIdleWaitMs = 10000;   // wait while there is no link (a new link or a stop wakes it)
constexpr int64_t kRetryPauseMs = 1000;
// With the fake clock of the tests, time moves without waking a poll: the
// receive thread then looks at the clock this often.
constexpr int kFakeClockSliceMs = 20;

std::mutex g_cfg_lock;
unsigned short g_port = KIVO_SUBDEV_TCP_PORT;

std::atomic<bool> g_running{false};
std::atomic<int> g_listen_fd{-1};
int g_wake[2] = {-1, -1};  // created once, never closed
std::mutex g_threads_lock;
std::condition_variable g_threads_cv;
int g_threads_alive = 0;
pthread_t g_server_tid;
pthread_t g_recv_tid;

void thread_done() {
  std::lock_guard<std::mutex> g(g_threads_lock);
  --g_threads_alive;
  g_threads_cv.notify_all();
}

void wake_receiver() {
  if (g_wake[1] >= 0) {
    char b = 1;
    (void)!write(g_wake[1], &b, 1);
  }
}

void drain_wake() {
  char b[64];
  while (read(g_wake[0], b, sizeof b) > 0) {
  }
}

void take_connection(subdev_tcp_link_list_t* list, int cfd, const sockaddr_in& peer) {
  KIVO_LOGI("fd [%d] tcp created\n", cfd);
  if (kivo_socket_keepalive(cfd, 10, 2, 2) != 0) {
    KIVO_LOGW("client_fd [%d] set keepalive failed\n", cfd);
    (void)kivo_socket_close(cfd);
    return;
  }
  auto link = kivo_subdev_tcp_link_create(list, cfd, &peer);
  if (!link) {
    KIVO_LOGW("client_fd [%d] created tcp link failed\n", cfd);
    (void)kivo_socket_close(cfd);
    return;
  }
  if (kivo_subdev_tcp_link_insert(list, std::move(link)) != 0) {
    KIVO_LOGI("client_fd inserted failed\n");
    (void)kivo_socket_close(cfd);
    return;
  }
  KIVO_LOGI("client_fd inserted successfully\n");
  wake_receiver();
}

// Creates the listening socket, retrying once a second; the 60th failure
// reboots the host. Returns the descriptor, or -1 when stopped or rebooting.
int create_listener(unsigned short port) {
  int failures = 0;
  while (g_running.load()) {
    int fd = kivo_socket_tcp_server_create(port, KIVO_SUBDEV_TCP_BACKLOG);
    if (fd >= 0) {
      KIVO_LOGI("kivo_socket_tcp_server_create [%d]\n", fd);
      return fd;
    }
    KIVO_LOGW("kivo_socket_tcp_server_create return fail!!!\n");
    if (++failures >= KIVO_SUBDEV_TCP_CREATE_RETRIES) {
      KIVO_LOGW("kivo_socket_tcp_server_create fail and retry more than 60 times!!!\n");
      kivo_reboot();
      return -1;
    }
    kivo_clock_sleep_ms(kRetryPauseMs);
  }
  return -1;
}

void* subdev_tcp_server_task(void* arg) noexcept {
  auto* list = static_cast<subdev_tcp_link_list_t*>(arg);
  unsigned short port;
  {
    std::lock_guard<std::mutex> g(g_cfg_lock);
    port = g_port;
  }
  const int lfd = create_listener(port);
  g_listen_fd = lfd;
  while (lfd >= 0 && g_running.load()) {
    pollfd p{lfd, POLLIN, 0};
    int r = poll(&p, 1, kAcceptSliceMs);
    if (r <= 0 || !g_running.load()) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int cfd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      KIVO_LOGW("client_fd accept fail!!!\n");
      // Out of descriptors, say: give the receive thread time to close some.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
        kivo_clock_sleep_ms(kRetryPauseMs);
    } else {
      take_connection(list, cfd, peer);
    }
  }
  // Reached only when stopped (tests) or after asking for a reboot.
  {
    std::lock_guard<std::mutex> g(g_cfg_lock);  // a stop may be shutting it down
    g_listen_fd = -1;
    if (lfd >= 0) (void)kivo_socket_close(lfd);
  }
  thread_done();
  return nullptr;
}

// Reads one ready link; deletes it when its peer has closed.
void serve_link(subdev_tcp_link_list_t* list, int fd) {
  subdev_tcp_link* link = nullptr;
  {
    std::lock_guard<std::mutex> g(list->lock);
    for (const auto& l : list->links)
      if (l->fd == fd) link = l.get();
  }
  if (!link) return;  // only this thread deletes links, so a found link stays valid
  char buf[KIVO_SUBDEV_TCP_READ_SIZE + 1] = {0};
  ssize_t n = recv(fd, buf, KIVO_SUBDEV_TCP_READ_SIZE, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  KIVO_LOGI("rlen:%d ,data:%s\n", static_cast<int>(n), n > 0 ? kivo_mask_payload(buf).c_str() : "");
  if (n > 0) {
    (void)kivo_subdev_tcp_data_buffer_handle(link, buf, static_cast<int>(n));
    return;
  }
  if (kivo_tcp_socket_isclosed(1, static_cast<int>(n))) {
    KIVO_LOGI("device %s tcp disconnect.............\n", "NULL");
    (void)kivo_subdev_tcp_link_delete(list, fd);
  }
}

void* subdev_tcp_recv_task(void* arg) noexcept {
  auto* list = static_cast<subdev_tcp_link_list_t*>(arg);
  std::vector<pollfd> pfds;
  while (g_running.load()) {
    // Idle links go first, so the wait below never includes a closed one.
    const int64_t now = kivo_clock_mono_ms();
    const int64_t next_expiry = kivo_subdev_tcp_expire_idle(list, now);
    const std::vector<int> fds = kivo_subdev_tcp_fd_snapshot(list);
    pfds.assign(1, pollfd{g_wake[0], POLLIN, 0});
    for (int fd : fds) pfds.push_back(pollfd{fd, POLLIN, 0});
    int timeout = KIVO_SUBDEV_TCP_WAIT_MS;
    if (fds.empty()) {
      timeout = kIdleWaitMs;
    } else {
      KIVO_LOGI("select max fd %d\n", kivo_subdev_tcp_link_maxfd_update(list));
      if (next_expiry - now < timeout) timeout = static_cast<int>(std::max<int64_t>(next_expiry - now, 0));
      if (kivo_clock_is_fake()) timeout = std::min(timeout, kFakeClockSliceMs);
    }
    int r = poll(pfds.data(), pfds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      KIVO_LOGW("select return failed %d\n", r);
      kivo_clock_sleep_ms(kRetryPauseMs);
      continue;
    }
    if (pfds[0].revents) drain_wake();
    for (size_t i = 1; i < pfds.size(); ++i) {
      if (pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) serve_link(list, pfds[i].fd);
    }
  }
  thread_done();
  return nullptr;
}

}  // namespace

int kivo_subdev_tcp_server_init() {
  std::lock_guard<std::mutex> g(g_threads_lock);
  if (g_running.load() || g_threads_alive > 0) return 0;
  if (!subdev_tcp_link_list.load()) {
    auto* list = new subdev_tcp_link_list_t();
    while (kivo_subdev_tcp_link_list_init(list) != 0) {
      KIVO_LOGW("kivo_subdev_tcp_link_list_init failed\n");
      kivo_clock_sleep_ms(kRetryPauseMs);
    }
    subdev_tcp_link_list.store(list);
  }
  if (g_wake[0] < 0 && pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
    KIVO_LOGW("wake-up pipe of the tcp server failed: %s\n", strerror(errno));
    return -1;
  }
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  g_running = true;
  int rc = kivo_pthread_create_detach(&g_server_tid, nullptr, subdev_tcp_server_task, list,
                                      "kivo_subdev_tcp_server_thread");
  if (rc != 0) {
    g_running = false;
    return rc;
  }
  ++g_threads_alive;
  rc = kivo_pthread_create_detach(&g_recv_tid, nullptr, subdev_tcp_recv_task, list, "kivo_subdev_tcp_recv_thread");
  if (rc == 0) ++g_threads_alive;
  return rc;
}

void kivo_subdev_tcp_config_for_test(unsigned short port) {
  std::lock_guard<std::mutex> g(g_cfg_lock);
  g_port = port;
}

unsigned short kivo_subdev_tcp_server_port() { return kivo_socket_local_port(g_listen_fd.load()); }

void kivo_subdev_tcp_server_stop_for_test() {
  g_running = false;
  wake_receiver();
  {
    std::lock_guard<std::mutex> g(g_cfg_lock);
    const int lfd = g_listen_fd.load();
    if (lfd >= 0) (void)shutdown(lfd, SHUT_RDWR);  // wakes the accept loop
  }
  {
    std::unique_lock<std::mutex> lk(g_threads_lock);
    g_threads_cv.wait_for(lk, std::chrono::seconds(15), [] { return g_threads_alive == 0; });
  }
  subdev_tcp_link_list_t* list = subdev_tcp_link_list.load();
  for (int fd : kivo_subdev_tcp_fd_snapshot(list)) (void)kivo_subdev_tcp_link_delete(list, fd);
  if (g_wake[0] >= 0) drain_wake();
}
