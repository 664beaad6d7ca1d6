// In-process message queues. See kivo_queue.h.
//
// One lock guards the table of queues and every queue in it; each queue has
// its own condition variables for waiting receivers and senders. Queues are
// held by shared_ptr so a receiver still waiting on a deleted queue wakes up
// safely with EIDRM.
#include "runtime/kivo_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_queue_diag.h"
#include "runtime/kivo_stats.h"

namespace {

struct QueueMsg {
  long mtype;
  std::string text;
};

struct Queue {
  key_t key = -1;
  int proj = 0;           // project id it was made with (which queue it is)
  size_t peak = 0;        // most messages held at once
  uint64_t drops = 0;     // sends refused as it was full
  std::deque<QueueMsg> msgs;
  size_t bytes = 0;
  bool removed = false;
  kivo_queue_release_t release = nullptr;  // frees what a left-over message owns
  std::condition_variable readable;  // a message arrived or the queue went away
  std::condition_variable writable;  // room was made or the queue went away
};

struct QueueTable {
  std::mutex lock;
  std::map<int, std::shared_ptr<Queue>> by_id;
  std::map<key_t, int> by_key;
  int next_id = 1;
};

QueueTable& table() {
  static QueueTable t;
  return t;
}

// The queue of `id`, or null. Called with the table lock held.
std::shared_ptr<Queue> find(QueueTable& t, int id) {
  auto it = t.by_id.find(id);
  return it == t.by_id.end() ? nullptr : it->second;
}

// A message left in a removed queue, with the function that frees its payload.
struct left_msg_t {
  kivo_queue_release_t release;
  std::string text;
};

void release_left(std::vector<left_msg_t>& left) {
  for (const left_msg_t& m : left) m.release(m.text.data(), m.text.size());
  left.clear();
}

bool queue_full(const Queue& q, size_t nbytes) {
  return q.bytes + nbytes > KIVO_QUEUE_MAX_BYTES || q.msgs.size() + 1 > KIVO_QUEUE_MAX_BYTES;
}

// Marks the queue removed and takes it out of the table. The messages still
// waiting are moved to `left` (when the queue has a release function) so the
// caller releases them once the table lock is dropped.
void remove_queue(QueueTable& t, int id, const std::shared_ptr<Queue>& q, std::vector<left_msg_t>* left) {
  q->removed = true;
  if (q->release) {
    for (QueueMsg& m : q->msgs) left->push_back({q->release, std::move(m.text)});
  }
  q->msgs.clear();
  q->bytes = 0;
  t.by_key.erase(q->key);
  t.by_id.erase(id);
  q->readable.notify_all();
  q->writable.notify_all();
}

// Makes the key path when missing; checks its permissions otherwise.
int prepare_key_path(const char* path) {
  struct stat st {};
  if (stat(path, &st) == 0) {
    if (access(path, R_OK | W_OK) != 0) {
      KIVO_LOGW("'%s' has insufficient permissions!\n", path);
      return -1;
    }
    return 0;
  }
  KIVO_LOGW("'%s' is not exist!\n", path);
  std::error_code ec;
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  if (mkdir(path, 0700) != 0 && errno != EEXIST) {
    KIVO_LOGW("create '%s' path is fail!\n", path);
    return -1;
  }
  return 0;
}

// Takes the oldest message; returns its size, or -1 with the error in *err.
int take_message(void* msg, size_t nbytes, int flags, int id, int* err) {
  QueueTable& t = table();
  std::unique_lock<std::mutex> l(t.lock);
  std::shared_ptr<Queue> q = find(t, id);
  if (!q) {
    *err = EINVAL;
    return -1;
  }
  while (q->msgs.empty()) {
    if (q->removed) {
      *err = EIDRM;
      return -1;
    }
    if (flags & IPC_NOWAIT) {
      *err = ENOMSG;
      return -1;
    }
    q->readable.wait(l);
  }
  QueueMsg& m = q->msgs.front();
  if (m.text.size() > nbytes) {
    *err = E2BIG;
    return -1;
  }
  memcpy(msg, &m.mtype, sizeof m.mtype);
  memcpy(static_cast<char*>(msg) + sizeof(long), m.text.data(), m.text.size());
  int size = static_cast<int>(m.text.size());
  q->bytes -= m.text.size();
  q->msgs.pop_front();
  q->writable.notify_one();
  return size;
}

}  // namespace

int kivo_queue_init() {
  const char* path = kivo_path(KIVO_PATH_QUEUE_KEY);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return 0;
  std::filesystem::remove_all(path, ec);
  if (ec) {
    KIVO_LOGW("remove '%s' is fail!\n", path);
    return -1;
  }
  return 0;
}

int kivo_queue_create(const char* path, int id) {
  if (!path) {
    KIVO_LOG_INVALID_ARG("path");
    return -2;
  }
  if (prepare_key_path(path) != 0) return -1;
  key_t key = ftok(path, id);
  if (key == -1) {
    KIVO_LOGW("%s queue is fail! key %d is existing\n", path, static_cast<int>(key));
    return -1;
  }
  int qid = -1;
  {
    QueueTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.by_key.find(key);
    if (it != t.by_key.end()) {
      qid = it->second;
    } else {
      qid = t.next_id++;
      auto q = std::make_shared<Queue>();
      q->key = key;
      q->proj = id;
      t.by_id[qid] = q;
      t.by_key[key] = qid;
    }
  }
  KIVO_LOGI("%s queue is success! queue_id : %d\n", path, qid);
  return qid;
}

int kivo_queue_send(int id, const void* msg, size_t nbytes, int flags) {
  if (!msg) {
    KIVO_LOG_INVALID_ARG("msg");
    return -2;
  }
  bool sent = false;
  if (nbytes <= KIVO_QUEUE_MAX_MSG_BYTES) {
    QueueTable& t = table();
    std::unique_lock<std::mutex> l(t.lock);
    std::shared_ptr<Queue> q = find(t, id);
    while (q && !q->removed && queue_full(*q, nbytes) && !(flags & IPC_NOWAIT)) q->writable.wait(l);
    if (q && !q->removed && !queue_full(*q, nbytes)) {
      QueueMsg m;
      memcpy(&m.mtype, msg, sizeof m.mtype);
      m.text.assign(static_cast<const char*>(msg) + sizeof(long), nbytes);
      q->msgs.push_back(std::move(m));
      q->bytes += nbytes;
      if (q->msgs.size() > q->peak) q->peak = q->msgs.size();
      q->readable.notify_one();
      sent = true;
    } else if (q && !q->removed) {
      ++q->drops;
    }
  }
  if (!sent) {
    KIVO_LOGW("id %d queue send is fail! The possible cause is that the queue is full\n", id);
    return -1;
  }
  return 0;
}

int kivo_queue_recv(int id, void* msg, size_t nbytes, int flags) {
  if (id == -1) {
    KIVO_LOGI("kivo master control queue id is -1,maybe initialization is not complete\n");
    return -1;
  }
  if (!msg) {
    KIVO_LOG_INVALID_ARG("msg");
    return -2;
  }
  int err = 0;
  int size = take_message(msg, nbytes, flags, id, &err);
  if (size >= 0) return size;
  if (err == ENOMSG && (flags & IPC_NOWAIT)) {
    errno = ENOMSG;  // nothing waiting: not a failure of the queue
    return -1;
  }
  kivo_queue_recv_failed(id, err, !(flags & IPC_NOWAIT));
  errno = err;
  return -1;
}

int kivo_queue_delete(int id) {
  std::vector<left_msg_t> left;
  bool found = false;
  {
    QueueTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    std::shared_ptr<Queue> q = find(t, id);
    if (q) {
      remove_queue(t, id, q, &left);
      found = true;
    }
  }
  if (found) {
    release_left(left);
    kivo_queue_diag_interrupt();
    return 0;
  }
  KIVO_LOGW("if %d queue delete is fail!\n", id);
  return -1;
}

int kivo_queue_set_release(int id, kivo_queue_release_t release) {
  QueueTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  std::shared_ptr<Queue> q = find(t, id);
  if (!q) return -1;
  q->release = release;
  return 0;
}

int kivo_queue_count(int id) {
  QueueTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  std::shared_ptr<Queue> q = find(t, id);
  return q ? static_cast<int>(q->msgs.size()) : -1;
}

void kivo_queue_reset_all() {
  std::vector<left_msg_t> left;
  {
    QueueTable& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    while (!t.by_id.empty()) {
      auto it = t.by_id.begin();
      std::shared_ptr<Queue> q = it->second;
      remove_queue(t, it->first, q, &left);
    }
    t.by_key.clear();
  }
  release_left(left);
  kivo_queue_diag_reset();
}

// The request and event queues in the health snapshot, found by their project
// id (the newest queue of that id when tests made several).
namespace {
enum class queue_figure { depth, peak, drops };
template <int proj, queue_figure what>
uint64_t queue_stat() {
  QueueTable& t = table();
  std::lock_guard<std::mutex> g(t.lock);
  for (auto it = t.by_id.rbegin(); it != t.by_id.rend(); ++it) {
    const Queue& q = *it->second;
    if (q.proj != proj) continue;
    switch (what) {
      case queue_figure::depth: return q.msgs.size();
      case queue_figure::peak: return q.peak;
      case queue_figure::drops: return q.drops;
    }
  }
  return 0;
}
kivo_stat g_request_depth("queues.request.depth", queue_stat<KIVO_QUEUE_REQUEST_PROJ_ID, queue_figure::depth>);
kivo_stat g_request_peak("queues.request.high_water", queue_stat<KIVO_QUEUE_REQUEST_PROJ_ID, queue_figure::peak>);
kivo_stat g_request_drops("queues.request.drops", queue_stat<KIVO_QUEUE_REQUEST_PROJ_ID, queue_figure::drops>);
kivo_stat g_event_depth("queues.events.depth", queue_stat<KIVO_QUEUE_EVENT_PROJ_ID, queue_figure::depth>);
kivo_stat g_event_peak("queues.events.high_water", queue_stat<KIVO_QUEUE_EVENT_PROJ_ID, queue_figure::peak>);
kivo_stat g_event_drops("queues.events.drops", queue_stat<KIVO_QUEUE_EVENT_PROJ_ID, queue_figure::drops>);
}  // namespace
