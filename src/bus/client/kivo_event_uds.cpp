// Unix-socket client of the board's event broker. See kivo_event_uds.h.
//
// Subscriber loop: wait up to 3 s for data, gather reads until a message is
// complete (a read shorter than the buffer, or, once a read filled the
// buffer, the first short wait that brings nothing more), parse it, end on a
// refusal ({"r":2}), hand an event (an object with "data") to the callback.
// A peer that keeps reporting end-of-file is taken as a broker restart: the
// loop reconnects and subscribes again.
#include "bus/client/kivo_event_uds.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include "bus/client/kivo_event_msg.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

constexpr int kAttempts = 5;
constexpr int kIdleWaitMs = 3000;
// Wait for the rest of a message whose reads filled the buffer.
constexpr int kContinueWaitMs = 100;
constexpr int kClosedReadsMax = 10;
constexpr int64_t kResubscribeWaitMs = 10000;

std::mutex g_path_lock;
std::string g_server_path;

std::string client_path(const std::string& server) {
  const long tid = syscall(SYS_gettid);
  KIVO_LOGI("get tid return %ld !!!\n", tid);
  return server + "_" + std::to_string(tid);
}

bool fill_addr(const std::string& path, sockaddr_un* a, socklen_t* len) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) {
    KIVO_LOGW("unix socket path is too long (%zu): %s\n", path.size(), path.c_str());
    return false;
  }
  memcpy(a->sun_path, path.c_str(), path.size());
  // The path and the family field (its terminator lies in the zeroed rest).
  *len = static_cast<socklen_t>(path.size() + 2);
  return true;
}

// Closes a client socket and removes the path it was bound to.
void uds_close(int fd) {
  if (fd < 0) return;
  sockaddr_un a{};
  socklen_t len = sizeof a;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && len > sizeof(sa_family_t) && a.sun_path[0])
    (void)unlink(a.sun_path);
  close(fd);
}

bool send_all(int fd, const std::string& text) {
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t n = uds_send(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool should_stop(const std::atomic<int>* f_exit) { return f_exit && f_exit->load() == 1; }

// Sleeps `ms` of clock time, looking at the stop flag every second.
void sleep_unless_stopped(int64_t ms, const std::atomic<int>* f_exit) {
  while (ms > 0 && !should_stop(f_exit)) {
    const int64_t step = ms < 1000 ? ms : 1000;
    kivo_clock_sleep_ms(step);
    ms -= step;
  }
}

enum class msg_result { none, event, refused };

// Length of the JSON object at the start of `text` (counting braces outside
// strings), or 0 when it does not end there.
size_t object_length(const std::string& text, size_t from) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}' && --depth == 0) {
      return i + 1 - from;
    }
  }
  return 0;
}

// Looks at one broker object.
msg_result handle_object(const char* topic, const std::string& text, event_cb_t cb) {
  kivo_cjson_ptr j(cJSON_Parse(text.c_str()));
  if (!cJSON_IsObject(j.get())) {
    KIVO_LOGW("topic[%s]:the receive data isn't a josn package\n", topic);
    return msg_result::none;
  }
  const cJSON* r = cJSON_GetObjectItemCaseSensitive(j.get(), "r");
  if (cJSON_IsNumber(r) && r->valuedouble == 2) {
    KIVO_LOGW("the topic [%s] subscribe faild\n", topic);
    return msg_result::refused;
  }
  if (cJSON_GetObjectItemCaseSensitive(j.get(), "data") && cb) {
    cb(text.c_str());
    return msg_result::event;
  }
  return msg_result::none;
}

// Looks at one complete message: the broker may have written several objects
// (an answer and an event, two events) that one read brought together; each
// is handled on its own, in order.
msg_result handle_message(const char* topic, const std::string& text, event_cb_t cb) {
  KIVO_LOGI("receive all data length is %zu,data :%s!!!!!\n", text.size(), kivo_mask_payload(text).c_str());
  msg_result result = msg_result::none;
  size_t at = text.find('{');
  if (at == std::string::npos) return handle_object(topic, text, cb);
  while (at != std::string::npos) {
    const size_t len = object_length(text, at);
    if (len == 0) return handle_object(topic, text.substr(at), cb);  // logged as not JSON
    const msg_result r = handle_object(topic, text.substr(at, len), cb);
    if (r == msg_result::refused) return r;
    if (r == msg_result::event) result = r;
    at = text.find('{', at + len);
  }
  return result;
}

enum class loop_end { stopped, refused, reconnect };

// Reads one connection until it stops, is refused or the peer went away.
loop_end subscriber_loop(int fd, const char* topic, event_cb_t cb, const std::atomic<int>* f_exit) {
  char buf[KIVO_UDS_READ_SIZE + 1];
  std::string acc;
  bool more = false;      // the last read filled the buffer, or the message is over one buffer
  bool dropping = false;  // an over-long message is being skipped
  int closed = 0;
  for (;;) {
    if (should_stop(f_exit)) return loop_end::stopped;
    pollfd p{fd, POLLIN, 0};
    const int pr = poll(&p, 1, more ? kContinueWaitMs : kIdleWaitMs);
    if (pr < 0 && errno == EINTR) continue;
    const int sel = pr > 0 ? 1 : pr;
    if (sel == 1) {
      memset(buf, 0, sizeof buf);
      const ssize_t n = uds_read(fd, buf, KIVO_UDS_READ_SIZE);
      if (n <= 0) {
        if (is_uds_closed(sel, n) || (n < 0 && errno != EINTR && errno != EAGAIN)) ++closed;
        if (closed > kClosedReadsMax && !should_stop(f_exit)) {
          KIVO_LOGW("detecting the remote socket is closed,will restart [%s] now!!!!!\n", topic);
          return loop_end::reconnect;
        }
        continue;
      }
      closed = 0;
      KIVO_LOGI("topic[%s]:receive %zd bytes data:%s\n", topic, n, kivo_mask_payload(buf).c_str());
      if (!dropping) acc.append(buf, static_cast<size_t>(n));
      if (acc.size() > KIVO_UDS_MESSAGE_MAX) {
        KIVO_LOGW("topic[%s]: message longer than %zu bytes dropped\n", topic, KIVO_UDS_MESSAGE_MAX);
        acc.clear();
        dropping = true;
      }
      more = n == KIVO_UDS_READ_SIZE || acc.size() > KIVO_UDS_READ_SIZE || dropping;
      if (more) {
        KIVO_LOGI("data more than %d\n", KIVO_UDS_READ_SIZE);
        continue;
      }
    } else if (!more) {
      continue;  // an idle wait
    }
    // A complete message: a short read, or a quiet wait after long reads.
    more = false;
    dropping = false;
    if (acc.empty()) continue;
    const msg_result r = handle_message(topic, acc, cb);
    acc.clear();
    if (r == msg_result::refused) return loop_end::refused;
  }
}

}  // namespace

std::string kivo_uds_server_path() {
  std::lock_guard<std::mutex> g(g_path_lock);
  return g_server_path.empty() ? std::string(kivo_path(KIVO_PATH_SELECT_SOCK)) : g_server_path;
}

void kivo_uds_set_server_path_for_test(const char* path) {
  std::lock_guard<std::mutex> g(g_path_lock);
  g_server_path = path ? path : "";
}

ssize_t uds_send(int fd, const void* data, size_t dlen) { return send(fd, data, dlen, MSG_NOSIGNAL); }

ssize_t uds_read(int fd, void* dst, size_t dstsize) { return read(fd, dst, dstsize); }

int is_uds_closed(int sel_ret, ssize_t read_ret) {
  if (sel_ret == 1 && read_ret == 0) {
    KIVO_LOGW("errno is %d\n", errno);
    return 1;
  }
  return 0;
}

int uds_client_build(const char* path) {
  if (!path || !*path) {
    KIVO_LOG_INVALID_ARG("path");
    return -1;
  }
  sockaddr_un server{}, client{};
  socklen_t server_len = 0, client_len = 0;
  const std::string cpath = client_path(path);
  if (!fill_addr(path, &server, &server_len) || !fill_addr(cpath, &client, &client_len)) return -1;
  int fd = -1;
  for (int i = 0; i < kAttempts && fd < 0; ++i) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      KIVO_LOGW("unix domain socket create failed,will try again after 5 seconds !!!\n");
      if (i + 1 < kAttempts) kivo_clock_sleep_ms(5000);
    }
  }
  if (fd < 0) return -1;
  bool bound = false;
  for (int i = 0; i < kAttempts && !bound; ++i) {
    (void)unlink(cpath.c_str());
    bound = bind(fd, reinterpret_cast<sockaddr*>(&client), client_len) == 0;
    if (!bound) {
      KIVO_LOGW("unix domain socket bind failed,will try again after 5 seconds !!!\n");
      if (i + 1 < kAttempts) kivo_clock_sleep_ms(5000);
    }
  }
  if (!bound) {
    close(fd);
    return -1;
  }
  for (int i = 0; i < kAttempts; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), server_len) == 0) return fd;
    KIVO_LOGW("unix domain socket connect to [%s]failed:%d,will try again after 1 seconds !!!\n", cpath.c_str(),
              errno);
    if (i + 1 < kAttempts) kivo_clock_sleep_ms(1000);
  }
  uds_close(fd);
  return -1;
}

int event_subscribe(const char* type, const char* topic, event_cb_t cb, std::atomic<int>* f_exit) {
  kivo_cjson_ptr req(event_msg_sub_aseemble(type, topic));
  if (!req) return -1;
  const std::string text = event_msg_print(req.get());
  if (text.empty()) {
    KIVO_LOGW("subcribe message create fail!!!\n");
    return -1;
  }
  KIVO_LOGI("subcribe message :%s\n", kivo_mask_payload(text).c_str());
  if (f_exit) f_exit->store(0);
  for (;;) {
    const int fd = uds_client_build(kivo_uds_server_path().c_str());
    if (fd < 0) {
      KIVO_LOGW("socket create fail,which topic is %s !!!\n", topic);
      KIVO_LOGW("if the scripter isn't exit,will try again after 10 seconds!\n");
      if (should_stop(f_exit)) return 0;
      sleep_unless_stopped(kResubscribeWaitMs, f_exit);
      if (should_stop(f_exit)) return 0;
      continue;
    }
    KIVO_LOGI("the topic [%s] socket is create successfully!!!\n", topic);
    loop_end end = loop_end::reconnect;
    if (send_all(fd, text))
      end = subscriber_loop(fd, topic, cb, f_exit);
    else
      KIVO_LOGW("subscription request of [%s] could not be sent: %d\n", topic, errno);
    uds_close(fd);
    if (end == loop_end::stopped) return 0;
    if (end == loop_end::refused) return -1;
  }
}

// ---- publish queue and its sender -------------------------------------------

namespace {

struct publish_state_t : kivo_thread_control {
  std::deque<std::string> publish_msg;  // head first; guarded by lock
};

publish_state_t& ps() {
  static publish_state_t* s = new publish_state_t;  // the sender may outlive main
  return *s;
}

// Reads and discards what the broker sent on the publishing connection;
// false when the broker closed it.
bool drain_answers(int fd) {
  char buf[512];
  for (;;) {
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  }
}

void* uds_publish_task(void*) noexcept {
  int fd = -1;
  std::unique_lock<std::mutex> lk(ps().lock);
  while (!ps().stopping) {
    if (ps().publish_msg.empty()) {
      (void)kivo_clock_wait_for(ps().cv, lk, 10000, [] { return ps().stopping || !ps().publish_msg.empty(); });
      continue;
    }
    const std::string msg = ps().publish_msg.front();
    lk.unlock();
    if (fd >= 0 && !drain_answers(fd)) {
      uds_close(fd);
      fd = -1;
    }
    if (fd < 0) fd = uds_client_build(kivo_uds_server_path().c_str());
    const bool sent = fd >= 0 && send_all(fd, msg);
    if (!sent && fd >= 0) {
      KIVO_LOGW("publish to the event broker failed (%d), reconnecting\n", errno);
      uds_close(fd);
      fd = -1;
    }
    lk.lock();
    if (sent) {
      // Only the sender removes the head; producers may have put a newer
      // message before it, so remove this one by identity of content.
      for (auto it = ps().publish_msg.begin(); it != ps().publish_msg.end(); ++it)
        if (*it == msg) {
          ps().publish_msg.erase(it);
          break;
        }
    } else {
      (void)kivo_clock_wait_for(ps().cv, lk, 1000, [] { return ps().stopping; });
    }
  }
  ps().leave(lk);
  lk.unlock();
  uds_close(fd);
  return nullptr;
}

}  // namespace

int event_publish(const char* sendmessage, size_t dlen) {
  if (!sendmessage || dlen == 0) {
    KIVO_LOG_INVALID_ARG("sendmessage && dlen");
    return -1;
  }
  std::string msg(sendmessage, strnlen(sendmessage, dlen));
  std::lock_guard<std::mutex> g(ps().lock);
  if (!ps().alive || ps().stopping) {
    KIVO_LOGW("event broker sender is not running, publish refused\n");
    return -1;
  }
  if (ps().publish_msg.size() >= KIVO_UDS_PUBLISH_QUEUE_MAX) {
    KIVO_LOGW("event broker publish queue is full (%zu), message dropped\n", ps().publish_msg.size());
    return -1;
  }
  auto is_status = [](const std::string& m) { return m.find("/status") != std::string::npos; };
  if (is_status(msg)) {
    ps().publish_msg.push_back(std::move(msg));
  } else {
    // Ahead of the statuses, behind the commands that came earlier.
    auto first_status = std::find_if(ps().publish_msg.begin(), ps().publish_msg.end(), is_status);
    ps().publish_msg.insert(first_status, std::move(msg));
  }
  ps().cv.notify_all();
  return 0;
}

int event_publish_service_start() { return ps().start(uds_publish_task, nullptr, "uds_publish") == 0 ? 0 : -1; }

void event_publish_service_stop() {
  ps().stop({}, [] { ps().publish_msg.clear(); });
}

size_t event_publish_pending() {
  std::lock_guard<std::mutex> g(ps().lock);
  return ps().publish_msg.size();
}
