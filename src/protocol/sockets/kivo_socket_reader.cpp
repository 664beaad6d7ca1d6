// The host's UDP endpoints, the optional TCP stream and the reader thread
// that turns every datagram or stream line into a pipeline request.
//
// The reader waits with poll() on the UDP receive socket and the stream. The
// stream is read into a 1024-byte line buffer; a complete line is delivered
// per read, and a second line already buffered is delivered by the next read
// without waiting. Datagrams are received into the request's buffer, keeping
// a terminator (at most KIVO_SOCKET_TEXT_MAX characters). The reader thread
// pauses 50 ms after each packet it hands to the pipeline; a packet that could
// never be a request (over the size limit, not one complete JSON object) is
// counted and dropped without the pause.
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <vector>

#include "model/config/kivo_flash.h"
#include "platform/kivo_paths.h"
#include "protocol/sockets/kivo_socket.h"
#include "protocol/sockets/kivo_socket_internal.h"
#include "runtime/codec/kivo_json_frame.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_sysenv.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_stats.h"

std::atomic<int> s_udp_sockfd{-1};
std::atomic<int> s_udp_send_sockfd{-1};
std::atomic<int> s_tcp_sockfd{-1};

std::mutex& kivo_socket_fd_lock() {
  static std::mutex lock;
  return lock;
}

namespace {

// Stream line buffer; touched only by the one reader thread. Start and stop
// (other threads) ask for it to be emptied, and the reader empties it before
// its next read, so what a closed connection left is never taken as a line.
char s_tcp_buf[KIVO_SOCKET_TCP_BUF_SIZE];
size_t s_buf_size = 0;
bool s_line_ready = false;  // the buffer still holds a complete line
std::atomic<bool> s_clear_requested{false};

// One wait slice; the wait itself has no time limit, the slices only let a
// restart or a stop be noticed.
constexpr int kWaitSliceMs = 1000;
// Pause of the reader after a failed read, and the interval at which one
// cause of failure is written to the error log again.
constexpr int64_t kFailurePauseMs = 1000;
constexpr int64_t kFailureRecordIntervalMs = 60000;
// Stream peers are given this long to take a reply.
constexpr int kStreamSendTimeoutMs = 2000;
// Dropped packets are reported at most this often.
constexpr int64_t kJunkLogIntervalMs = 10000;

std::atomic<bool> g_reader_stop{false};
std::mutex g_reader_lock;
std::condition_variable g_reader_cv;
bool g_reader_running = false;
pthread_t datatid;

void close_fd(std::atomic<int>& fd) {
  int old = fd.exchange(-1);
  if (old >= 0) (void)kivo_socket_close(old);
}

void stream_buffer_clear() {
  std::memset(s_tcp_buf, 0, sizeof s_tcp_buf);
  s_buf_size = 0;
  s_line_ready = false;
}

// Records a failed wait: the warning, a line in the error log and the process
// statistics, at most once a minute for the same cause.
void record_wait_failure(int err) {
  static std::mutex lock;
  static std::map<int, int64_t> last_written;
  const int64_t now = kivo_clock_mono_ms();
  {
    std::lock_guard<std::mutex> g(lock);
    auto it = last_written.find(err);
    // A clock that went back (a test switching clocks) writes again.
    if (it != last_written.end() && now >= it->second && now - it->second < kFailureRecordIntervalMs) return;
    last_written[err] = now;
  }
  KIVO_LOGW("Error type: %s , code:%d\n\n", strerror(err), err);
  char record[160];
  int n = snprintf(record, sizeof record, "Error type: %s , code:%d", strerror(err), err);
  if (n > 0) (void)kivo_record_log(kivo_path(KIVO_PATH_ERROR_LOG), record, static_cast<size_t>(n) < sizeof record ? static_cast<size_t>(n) : sizeof record - 1);
  kivo_system_env_save();
}

// Waits until the UDP receive socket or the stream is readable. Returns the
// number of ready descriptors (>0), 0 when the reader is asked to stop, or -1
// with errno set (EBADF when no socket is open).
int wait_readable(bool* udp_ready, bool* tcp_ready) {
  for (;;) {
    if (g_reader_stop.load()) return 0;
    pollfd p[2] = {{s_udp_sockfd.load(), POLLIN, 0}, {s_tcp_sockfd.load(), POLLIN, 0}};
    if (p[0].fd < 0 && p[1].fd < 0) {
      errno = EBADF;
      return -1;
    }
    int rc = poll(p, 2, kWaitSliceMs);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;
    const short ready = POLLIN | POLLHUP | POLLERR;
    *udp_ready = p[0].fd >= 0 && (p[0].revents & ready);
    *tcp_ready = p[1].fd >= 0 && (p[1].revents & ready);
    if (p[0].revents & POLLNVAL || p[1].revents & POLLNVAL) continue;  // closed by a restart meanwhile
    return rc;
  }
}

// Takes the first line of the stream buffer into the request. Returns the
// packet length (0 when no complete line is buffered).
size_t take_stream_line(char* out, size_t cap) {
  char* nl = static_cast<char*>(memchr(s_tcp_buf, '\n', s_buf_size));
  if (!nl) {
    if (s_buf_size >= sizeof s_tcp_buf) {
      KIVO_LOGW("stream line longer than %zu bytes, dropped\n", sizeof s_tcp_buf);
      stream_buffer_clear();
    }
    out[0] = '\0';
    return 0;
  }
  *nl = '\0';
  size_t line = static_cast<size_t>(nl - s_tcp_buf);
  size_t n = line < cap ? line : cap;
  std::memcpy(out, s_tcp_buf, n);
  out[n] = '\0';
  size_t rest = s_buf_size - line - 1;
  std::memmove(s_tcp_buf, nl + 1, rest);
  std::memset(s_tcp_buf + rest, 0, sizeof s_tcp_buf - rest);
  kivo_log_write(KIVO_LOG_VERBOSE, "\n\r [V][%s][%d]: s_buf_size: %ld, recv_size: %ld\n", __func__, __LINE__,
                 static_cast<long>(rest), static_cast<long>(line));
  s_buf_size = rest;
  s_line_ready = memchr(s_tcp_buf, '\n', s_buf_size) != nullptr;
  return n;
}

// Stream part of a read: receive more unless a line is buffered, then take a line.
int read_stream(request_type_t* request, size_t cap, size_t* size) {
  const int fd = s_tcp_sockfd.load();
  if (!s_line_ready) {
    KIVO_LOGD("socket_connect_read -> TCP\n\n");
    ssize_t n = -1;
    {
      std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
      if (fd >= 0 && fd == s_tcp_sockfd.load() && s_buf_size < sizeof s_tcp_buf)
        n = recv(fd, s_tcp_buf + s_buf_size, sizeof s_tcp_buf - s_buf_size, MSG_DONTWAIT);
    }
    if (n <= 0) {
      KIVO_LOGW("<%d> recv faill, ret: %d\n", fd, static_cast<int>(n));
      return -1;
    }
    s_buf_size += static_cast<size_t>(n);
  }
  *size = take_stream_line(request->data, cap);
  *request->sockinfo = dev_socket_t{};
  request->sockinfo->fd = fd;
  request->sockinfo->type = SOCKET_CONNECT_TYPE_TCP;
  return 0;
}

// Receives one datagram, cut to `cap` bytes; *oversize tells that it was
// longer than that.
int read_datagram(request_type_t* request, size_t cap, size_t* size, bool* oversize) {
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ssize_t n = -1;
  int fd;
  {
    std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
    fd = s_udp_sockfd.load();
    // MSG_TRUNC: the result is the datagram's real length, even when longer.
    if (fd >= 0)
      n = recvfrom(fd, request->data, cap, MSG_DONTWAIT | MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &len);
  }
  if (n <= 0) {
    KIVO_LOGW("<%d> recv faill, str_err: %ld\n", fd, static_cast<long>(errno));
    return -1;
  }
  *oversize = static_cast<size_t>(n) > cap;
  if (*oversize) n = static_cast<ssize_t>(cap);
  request->data[n] = '\0';
  *size = static_cast<size_t>(n);
  *request->sockinfo = dev_socket_t{};
  request->sockinfo->fd = fd;
  request->sockinfo->ip_addr = from;
  request->sockinfo->type = SOCKET_CONNECT_TYPE_UDP;
  return 0;
}

// Counts dropped packets and says so at most once every 10 s (a flood must
// not flood the log as well).
std::atomic<uint64_t> g_junk_dropped{0};

void note_junk_datagram(const dev_socket_t& sock, size_t size, bool oversize) {
  static std::mutex lock;
  static int64_t last_logged = -1;
  const uint64_t total = g_junk_dropped.fetch_add(1) + 1;
  const int64_t now = kivo_clock_mono_ms();
  {
    std::lock_guard<std::mutex> g(lock);
    if (last_logged >= 0 && now >= last_logged && now - last_logged < kJunkLogIntervalMs) return;
    last_logged = now;
  }
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &sock.ip_addr.sin_addr, ip, sizeof ip);
  KIVO_LOGW("packet of %zu bytes from %s:%u dropped: %s (%llu dropped so far)\n", size, ip,
            static_cast<unsigned>(ntohs(sock.ip_addr.sin_port)),
            oversize ? "over the size limit" : "not one complete JSON object", static_cast<unsigned long long>(total));
}

int read_packet(request_type_t* request, bool* oversize) {
  *oversize = false;
  if (!request || !request->data || !request->sockinfo || request->size < 2) {
    KIVO_LOG_INVALID_ARG("request");
    return -2;
  }
  size_t cap = request->size - 1;
  if (cap > KIVO_SOCKET_TEXT_MAX) cap = KIVO_SOCKET_TEXT_MAX;
  bool udp_ready = false;
  bool tcp_ready = false;
  if (s_clear_requested.exchange(false)) stream_buffer_clear();
  if (!s_line_ready) {
    KIVO_LOGI("socket PID:%d\n", static_cast<int>(getpid()));
    int rc = wait_readable(&udp_ready, &tcp_ready);
    const int err = rc < 0 ? errno : 0;
    if (rc < 0) record_wait_failure(err);
    if (rc <= 0) {
      KIVO_LOGW("<%d> socket select, err_str: %d\n", rc, err);
      return -1;
    }
    KIVO_LOGD("select -> %d\n", rc);
  }
  size_t size = 0;
  int rc;
  if (s_line_ready || tcp_ready) {
    rc = read_stream(request, cap, &size);
  } else if (udp_ready) {
    rc = read_datagram(request, cap, &size, oversize);
  } else {
    rc = -1;
  }
  if (rc != 0) return -1;
  request->size = static_cast<uint32_t>(size);
  KIVO_LOGD("socket_connect_read,type: %d, size: %d,  data: %s\n", static_cast<int>(request->sockinfo->type),
            static_cast<int>(size), kivo_mask_payload({request->data, size}).c_str());
  return 0;
}

void* socket_handle_task(void*) noexcept {
  std::vector<char> buf(KIVO_SOCKET_RECV_BUF_SIZE);
  dev_socket_t sock{};
  while (!g_reader_stop.load()) {
    std::fill(buf.begin(), buf.end(), '\0');
    request_type_t req{};
    req.data_type = DATA_TYPE_NEED_PARSE;
    req.data = buf.data();
    req.size = static_cast<uint32_t>(buf.size());
    req.sockinfo = &sock;
    bool oversize = false;
    if (read_packet(&req, &oversize) != 0) {
      if (g_reader_stop.load()) break;
      KIVO_LOGW("socket_connect_read is failed!\n");
      kivo_clock_sleep_ms(kFailurePauseMs);
      continue;
    }
    // Only a packet handed to the pipeline costs the pause. An incomplete
    // stream line gives nothing to hand on; a datagram over the size limit
    // or not one complete JSON object could never become a request, and
    // pausing for it would let a sender of junk starve the real devices.
    if (req.size == 0) continue;
    if (oversize || !kivo_json_object_complete(req.data, req.size)) {
      note_junk_datagram(sock, req.size, oversize);
      continue;
    }
    KIVO_LOGD("conn_type -> %d; socket_size -> %d; socket_data -> %s\n", static_cast<int>(sock.type),
              static_cast<int>(req.size), kivo_mask_payload(req.data).c_str());
    if (kivo_socket_request_enqueue(&req) != 0) KIVO_LOGW("kivo_request_queue_send is fail!\n");
    kivo_clock_sleep_ms(KIVO_SOCKET_READER_PACE_MS);
  }
  std::lock_guard<std::mutex> g(g_reader_lock);
  g_reader_running = false;
  g_reader_cv.notify_all();
  return nullptr;
}

}  // namespace

unsigned short kivo_socket_udp_recv_port() { return kivo_socket_local_port(s_udp_sockfd.load()); }
unsigned short kivo_socket_udp_send_port() { return kivo_socket_local_port(s_udp_send_sockfd.load()); }

int socket_connect_start(const char* tcp_host, unsigned short tcp_port) {
  const kivo_socket_endpoints_t ep = kivo_socket_endpoints();
  std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
  close_fd(s_udp_sockfd);
  close_fd(s_tcp_sockfd);
  close_fd(s_udp_send_sockfd);
  s_clear_requested.store(true);

  int fd = kivo_socket_udp_server_create(ep.udp_recv_port);
  if (fd < 0) {
    KIVO_LOGW("<%d> kivo_socket_udp_server_create is fail!!!\n", fd);
    return -1;
  }
  s_udp_sockfd = fd;
  fd = kivo_socket_udp_server_create(ep.udp_send_port);
  if (fd < 0) {
    KIVO_LOGW("<%d> kivo_socket_udp_server_create send port is fail!!!\n", fd);
    return -1;
  }
  s_udp_send_sockfd = fd;
  if (!tcp_host || tcp_port == 0) return 0;

  fd = kivo_socket_tcp_client_create(tcp_host, tcp_port);
  if (fd < 0) {
    KIVO_LOGW("<%d> kivo_socket_tcp_server_create\n", fd);
    return -1;
  }
  int on = 1;
  int ret = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (ret != 0) {
    KIVO_LOGW("<%d> setsockopt TCP_NODELAY, ret: %d\n", fd, ret);
    (void)kivo_socket_close(fd);
    return -1;
  }
  (void)kivo_socket_keepalive(fd, 30, 6, 3);
  s_tcp_sockfd = fd;
  return 0;
}

int socket_connect_stop() {
  std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
  KIVO_LOGI("s_udp_sockfd -> %d;s_tcp_sockfd -> %d\n", s_udp_sockfd.load(), s_tcp_sockfd.load());
  close_fd(s_udp_sockfd);
  close_fd(s_tcp_sockfd);
  s_clear_requested.store(true);
  return 0;
}

int socket_connect_read(request_type_t* request) {
  bool oversize = false;
  return read_packet(request, &oversize);
}

int kivo_socket_stream_send_line(int fd, const char* data, size_t size) {
  std::lock_guard<std::mutex> g(kivo_socket_fd_lock());
  if (fd < 0 || fd != s_tcp_sockfd.load()) return -3;
  if (kivo_socket_send_all(fd, data, size, kStreamSendTimeoutMs) < 0) return -1;
  return kivo_socket_send_all(fd, "\n", 1, kStreamSendTimeoutMs);
}

int kivo_socket_handle() {
  std::lock_guard<std::mutex> g(g_reader_lock);
  if (g_reader_running) return 0;
  g_reader_stop = false;
  int rc = kivo_pthread_create_detach(&datatid, nullptr, socket_handle_task, nullptr, "socket_handle_task");
  if (rc == 0) g_reader_running = true;
  return rc;
}

void kivo_socket_handle_stop_for_test() {
  g_reader_stop = true;
  std::unique_lock<std::mutex> lk(g_reader_lock);
  if (g_reader_cv.wait_for(lk, std::chrono::seconds(10), [] { return !g_reader_running; }))
    g_reader_stop = false;  // direct reads wait again
}

uint64_t kivo_socket_junk_dropped() { return g_junk_dropped.load(); }

// Datagrams and stream lines dropped as junk, in the health snapshot.
static kivo_stat g_junk_stat("udp.junk_dropped", [] { return kivo_socket_junk_dropped(); });
