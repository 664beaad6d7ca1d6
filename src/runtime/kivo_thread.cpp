// Named detached threads and the fatal exit. See kivo_thread.h.
#include "runtime/kivo_thread.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "runtime/kivo_log.h"

int kivo_pthread_create_detach(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg,
                               const char* name) {
  pthread_t local;
  // A null `thread` uses a local id, so naming and detaching still work.
  pthread_t* tid = thread ? thread : &local;
  const char* label = name ? name : "";
  int rc = pthread_create(tid, attr, fn, arg);
  if (rc != 0) {
    KIVO_LOGW("create %s thread failed!!!\n\n", label);
    return rc;
  }
  // Thread names on Linux hold 15 characters plus the terminator. A failed naming is ignored.
  std::string short_name(label, strnlen(label, 15));
  if (!short_name.empty()) (void)pthread_setname_np(*tid, short_name.c_str());
  KIVO_LOGI("create %s thread success,pid is [%ld]\n", label, static_cast<long>(*tid));
  (void)pthread_detach(*tid);
  return 0;
}

void kivo_progress_exit(const char* lastWords) {
  KIVO_LOGW(">>>>>>>>>%s<<<<<<<<<<<<\n", lastWords ? lastWords : "");
  std::exit(1);
}

void* kivo_malloc_or_die(size_t size) {
  // Size 0 asks for 1 byte, so a null return can only mean failure.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) {
    KIVO_LOG_NO_MEM_MALLOC(size, p);
    kivo_progress_exit("malloc failed!!!");
  }
  return p;
}

void* kivo_calloc_or_die(size_t count, size_t size) {
  void* p = std::calloc(count == 0 ? 1 : count, size == 0 ? 1 : size);
  if (!p) {
    KIVO_LOG_NO_MEM_CALLOC(count * size, p);
    kivo_progress_exit("malloc failed!!!");
  }
  return p;
}

namespace {
void oom_exit() {
  KIVO_LOGW("<KIVO_ERR_NO_MEM> operator new failed\n");
  kivo_progress_exit("malloc failed!!!");
}
}  // namespace

// operator new calls oom_exit on each failure; it ends the process and never returns.
void kivo_install_oom_handler() { std::set_new_handler(oom_exit); }

int kivo_thread_control::start(void* (*fn)(void*), void* arg, const char* name) {
  std::lock_guard<std::mutex> g(lock);
  // `alive` is set under the lock before creation, so a second start at the same time gets -1. A
  // failed creation clears it again.
  if (alive) return -1;
  stopping = false;
  alive = true;
  pthread_t tid;
  const int rc = kivo_pthread_create_detach(&tid, nullptr, fn, arg, name);
  if (rc != 0) alive = false;
  return rc;
}

bool kivo_thread_control::stop_requested() {
  std::lock_guard<std::mutex> g(lock);
  return stopping;
}

void kivo_thread_control::leave(std::unique_lock<std::mutex>& held) {
  // The thread must call this last. The notify wakes stop(), which waits for `alive` to be false.
  alive = false;
  (void)held;
  cv.notify_all();
}

void kivo_thread_control::stop(const std::function<void()>& wake, const std::function<void()>& after) {
  std::unique_lock<std::mutex> lk(lock);
  if (alive) {
    stopping = true;
    cv.notify_all();
    if (wake) {
      // The lock is released around `wake`, so `wake` may take locks the thread holds while it
      // waits.
      lk.unlock();
      wake();
      lk.lock();
    }
    (void)cv.wait_for(lk, std::chrono::seconds(30), [this] { return !alive; });
  }
  if (after) after();
  // A thread still alive after 30 s stays asked to stop. It leaves at its next check, and start()
  // refuses until it does.
  if (!alive) stopping = false;  // a thread that did not leave stays asked to
}
