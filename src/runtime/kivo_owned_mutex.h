// A plain (non-recursive) mutex that knows which thread holds it.
//
// Shared records whose accessors are called from many modules use it instead
// of a recursive mutex: a thread that takes it a second time has nested a
// locked call inside a locked section, which would deadlock. It stops at once
// with a message naming the lock instead of hanging, so a test shows the
// nesting. held_by_me() lets accessors that must be called with the lock held
// check their callers in debug builds.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

class kivo_owned_mutex {
 public:
  explicit kivo_owned_mutex(const char* name) : name_(name) {}
  kivo_owned_mutex(const kivo_owned_mutex&) = delete;
  kivo_owned_mutex& operator=(const kivo_owned_mutex&) = delete;

  void lock() {
    if (held_by_me()) fail("taken again by the thread that holds it");
    m_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (held_by_me()) fail("taken again by the thread that holds it");
    if (!m_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    m_.unlock();
  }
  // True when the calling thread holds the lock. Only the owner stores its
  // own id, so the answer is exact for the calling thread.
  bool held_by_me() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // Stops the process when the calling thread does not hold the lock.
  void expect_held(const char* what) const {
    if (!held_by_me()) fail(what);
  }

 private:
  [[noreturn]] void fail(const char* what) const;

  std::mutex m_;
  std::atomic<std::thread::id> owner_{};
  const char* name_;
};

// Debug builds check that pointer-returning accessors are called with their
// lock held; release builds trust the callers.
#ifdef NDEBUG
#define KIVO_EXPECT_HELD(mutex, what) ((void)0)
#else
#define KIVO_EXPECT_HELD(mutex, what) (mutex).expect_held(what)
#endif
