// Named detached threads and the fatal exit.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <mutex>

// Creates a detached thread named `name` (logged, and set as the thread's
// system name, cut to 15 characters). Returns 0 or the error number.
int kivo_pthread_create_detach(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg,
                               const char* name);

// Logs ">>>>>>>>>%s<<<<<<<<<<<<" with `lastWords` and ends the process with status 1.
[[noreturn]] void kivo_progress_exit(const char* lastWords);

// Allocation helpers for essential buffers: on failure they print the
// out-of-memory report and end the process through kivo_progress_exit.
void* kivo_malloc_or_die(size_t size);
void* kivo_calloc_or_die(size_t count, size_t size);

// Makes a failed `operator new` (a std::string, a vector, a node) end the
// process the way a failed essential malloc does: the out-of-memory line,
// then kivo_progress_exit("malloc failed!!!"), instead of an exception that
// no thread entry lets through.
void kivo_install_oom_handler();

// Start and stop of a service thread that waits for its work on `lock` and
// `cv`, shared with the producers that hand it work. `stopping` and `alive`
// are guarded by `lock`.
struct kivo_thread_control {
  std::mutex lock;
  std::condition_variable cv;
  bool stopping = false;  // a stop was asked: the thread leaves its loop
  bool alive = false;     // the thread has been started and has not left

  // Starts `fn(arg)` as a detached thread named `name`. 0; -1 while the
  // thread is alive; else the error number of the thread creation.
  int start(void* (*fn)(void*), void* arg, const char* name);
  // Whether a stop was asked (takes `lock`).
  bool stop_requested();
  // Called by the thread as it leaves, with `lock` held through `held`.
  void leave(std::unique_lock<std::mutex>& held);
  // Asks the thread to stop and waits until it has left (at most 30 s).
  // `wake` runs without the lock, for a thread that waits elsewhere than on
  // `cv` (a queue); `after` runs under the lock once the thread has left
  // (or was not alive), to drop the work left behind.
  void stop(const std::function<void()>& wake = {}, const std::function<void()>& after = {});
};
