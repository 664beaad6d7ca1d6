// The record of calls into services not built yet. See kivo_seam_calls.h.
#include "runtime/kivo_seam_calls.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

struct SeamRecord {
  std::mutex lock;
  std::deque<kivo_seam_call_t> calls;  // guarded by lock
};

// Read without the record lock, so a call racing with a switch may or may not be kept.
std::atomic<bool> g_recording{false};

SeamRecord& record() {
  static SeamRecord r;
  return r;
}

void keep(const char* name, const char* args) {
  SeamRecord& r = record();
  std::lock_guard<std::mutex> g(r.lock);
  // Keeps only the newest kKivoSeamCallsKept calls: the 513th drops the oldest. A null name is
  // kept as empty text.
  if (r.calls.size() >= kKivoSeamCallsKept) r.calls.pop_front();
  r.calls.push_back(kivo_seam_call_t{name ? name : "", args});
}

}  // namespace

void kivo_seam_record(const char* name, const char* fmt, ...) {
  // Checked before the arguments are formatted, so calls made while recording is off skip
  // vsnprintf.
  if (!g_recording.load()) return;
  char text[512];  // longer argument text is cut
  va_list ap;
  va_start(ap, fmt);
  (void)vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  keep(name, text);
}

void kivo_seam_record(const char* name) {
  if (g_recording.load()) keep(name, "");
}

void kivo_seam_recording_set(bool on) { g_recording.store(on); }

std::vector<kivo_seam_call_t> kivo_seam_calls() {
  SeamRecord& r = record();
  std::lock_guard<std::mutex> g(r.lock);
  // Returns a copy, so the caller reads it without the lock while calls keep arriving.
  return {r.calls.begin(), r.calls.end()};
}

void kivo_seam_calls_clear() {
  SeamRecord& r = record();
  std::lock_guard<std::mutex> g(r.lock);
  r.calls.clear();
}
