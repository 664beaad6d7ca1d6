// Real and fake clocks behind one interface. See kivo_clock.h.
#include "runtime/kivo_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct FakeClock {
  std::mutex lock;
  std::condition_variable advanced;
  int64_t mono_ms = 0;
  time_t wall_base = 0;
  std::atomic<uint64_t> generation{0};
};

std::atomic<bool> g_fake{false};

FakeClock& fake() {
  static FakeClock f;
  return f;
}

int64_t fake_now() {
  FakeClock& f = fake();
  std::lock_guard<std::mutex> g(f.lock);
  return f.mono_ms;
}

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
  // Also wake now and then so a switch back to the real clock is noticed.
  while (f.mono_ms < deadline && g_fake.load()) f.advanced.wait_for(l, std::chrono::milliseconds(20));
}

bool kivo_clock_wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms,
                         const std::function<bool()>& pred) {
  if (!g_fake.load()) return cv.wait_for(lock, std::chrono::milliseconds(ms < 0 ? 0 : ms), pred);
  const int64_t deadline = fake_now() + ms;
  while (!pred()) {
    if (!g_fake.load() || fake_now() >= deadline) return pred();
    // The fake clock cannot notify every condition variable; poll it briefly.
    cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  return true;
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
  f.generation.fetch_add(1);
  f.advanced.notify_all();
}

void kivo_clock_use_real() {
  g_fake.store(false);
  fake().advanced.notify_all();
}

bool kivo_clock_is_fake() { return g_fake.load(); }
