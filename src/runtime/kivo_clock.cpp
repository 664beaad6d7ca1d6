// Real and fake clocks behind one interface. See kivo_clock.h.
//
// The fake clock keeps the deadline of every thread that waits on it, so a
// test can wait until the threads it drives are asleep before it advances the
// time (a thread whose deadline the clock passed no longer counts: it is due
// to wake, and counts again once it waits anew).
#include "runtime/kivo_clock.h"

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace {

struct FakeClock {
  std::mutex lock;
  std::condition_variable advanced;
  std::condition_variable waiters_changed;  // a thread began waiting
  int64_t mono_ms = 0;
  time_t wall_base = 0;
  std::multiset<int64_t> deadlines;  // one per thread waiting on the fake clock
};

std::atomic<bool> g_fake{false};

// Made once and never destroyed: detached threads may still wait on it while
// the process exits.
FakeClock& fake() {
  static FakeClock* f = new FakeClock;
  return *f;
}

int64_t fake_now() {
  FakeClock& f = fake();
  std::lock_guard<std::mutex> g(f.lock);
  return f.mono_ms;
}

// Waiters whose deadline lies ahead of the clock. Called with f.lock held.
int pending_waiters(const FakeClock& f) {
  int n = 0;
  for (auto it = f.deadlines.upper_bound(f.mono_ms); it != f.deadlines.end(); ++it) ++n;
  return n;
}

// Records a waiting thread's deadline for as long as it lives. Constructed and
// destroyed with f.lock held.
class WaiterMark {
 public:
  WaiterMark(FakeClock& f, int64_t deadline) : f_(f), it_(f.deadlines.insert(deadline)) {
    f_.waiters_changed.notify_all();
  }
  ~WaiterMark() { f_.deadlines.erase(it_); }
  WaiterMark(const WaiterMark&) = delete;
  WaiterMark& operator=(const WaiterMark&) = delete;

 private:
  FakeClock& f_;
  std::multiset<int64_t>::iterator it_;
};

}  // namespace

int64_t kivo_clock_mono_ms() {
  if (g_fake.load()) return fake_now();
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

time_t kivo_clock_wall() {
  if (g_fake.load()) {
    FakeClock& f = fake();
    std::lock_guard<std::mutex> g(f.lock);
    return f.wall_base + static_cast<time_t>(f.mono_ms / 1000);
  }
  return time(nullptr);
}

void kivo_clock_sleep_ms(int64_t ms) {
  if (ms <= 0) return;
  if (!g_fake.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return;
  }
  FakeClock& f = fake();
  std::unique_lock<std::mutex> l(f.lock);
  const int64_t deadline = f.mono_ms + ms;
  WaiterMark mark(f, deadline);
  // Also wake now and then so a switch back to the real clock is noticed.
  while (f.mono_ms < deadline && g_fake.load()) f.advanced.wait_for(l, std::chrono::milliseconds(20));
}

bool kivo_clock_wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms,
                         const std::function<bool()>& pred) {
  if (!g_fake.load()) return cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), pred);
  if (pred()) return true;
  FakeClock& f = fake();
  std::unique_lock<std::mutex> fl(f.lock);
  const int64_t deadline = f.mono_ms + ms;
  WaiterMark mark(f, deadline);
  fl.unlock();
  while (!pred()) {
    if (!g_fake.load() || fake_now() >= deadline) break;
    // The fake clock cannot notify every condition variable; poll it briefly.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  const bool done = pred();
  fl.lock();  // the mark is removed under the clock's lock
  return done;
}

void kivo_clock_use_fake(time_t wall) {
  FakeClock& f = fake();
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.mono_ms = 0;
    f.wall_base = wall;
  }
  g_fake.store(true);
  f.advanced.notify_all();
}

void kivo_clock_advance_ms(int64_t ms) {
  FakeClock& f = fake();
  {
    std::lock_guard<std::mutex> g(f.lock);
    f.mono_ms += ms;
  }
  f.advanced.notify_all();
}

void kivo_clock_set_wall(time_t wall) {
  FakeClock& f = fake();
  std::lock_guard<std::mutex> g(f.lock);
  f.wall_base = wall - static_cast<time_t>(f.mono_ms / 1000);
}

bool kivo_clock_wait_for_waiters(int n, int64_t real_timeout_ms) {
  FakeClock& f = fake();
  std::unique_lock<std::mutex> l(f.lock);
  return f.waiters_changed.wait_for(l, std::chrono::milliseconds(real_timeout_ms < 0 ? 0 : real_timeout_ms),
                                    [&f, n] { return pending_waiters(f) >= n; });
}

int kivo_clock_waiters() {
  FakeClock& f = fake();
  std::lock_guard<std::mutex> g(f.lock);
  return pending_waiters(f);
}

void kivo_clock_use_real() {
  g_fake.store(false);
  fake().advanced.notify_all();
}

bool kivo_clock_is_fake() { return g_fake.load(); }
