// Named process-wide counters for the health snapshot.
//
// A module declares each count it keeps as a static kivo_stat with a dotted
// name ("mqtt.cloud.connects", "queues.bus_rx.high_water"); the object joins
// one list at static initialisation, so whatever declares a counter shows in
// the snapshot without being listed anywhere else. Counting is one relaxed
// atomic operation, with no lock and no allocation. A stat built with a read
// function reports what that function returns at read time instead (a queue
// depth kept by its owner).
#pragma once

#include <atomic>
#include <cstdint>

class kivo_stat {
 public:
  using read_fn = uint64_t (*)();
  explicit kivo_stat(const char* name, read_fn read = nullptr) noexcept;
  kivo_stat(const kivo_stat&) = delete;
  kivo_stat& operator=(const kivo_stat&) = delete;

  void add(uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  // Keeps the largest value seen (a high-water mark).
  void raise_to(uint64_t v) noexcept;
  void set(uint64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  uint64_t value() const noexcept;
  const char* name() const noexcept { return name_; }

  // Calls `fn` for every stat declared so far (in no set order).
  static void for_each(void (*fn)(const kivo_stat& stat, void* ctx), void* ctx);

 private:
  const char* name_;
  read_fn read_;
  std::atomic<uint64_t> value_{0};
  kivo_stat* next_ = nullptr;
};
