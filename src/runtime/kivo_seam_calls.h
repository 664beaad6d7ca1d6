// The record of calls into services this build does not contain yet.
//
// The placeholder body of such a service logs a warning and fails; it also
// records its call here (the function's name and its arguments as text), so a
// test checks what the daemon asked of the missing service instead of the
// warning's text, and the test keeps its meaning when the real service lands.
// Recording is off unless a test switches it on; the record keeps the last
// kKivoSeamCallsKept calls. Safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct kivo_seam_call_t {
  std::string name;  // the placeholder function called
  std::string args;  // its arguments, printed by the placeholder
};

inline constexpr size_t kKivoSeamCallsKept = 512;

// Records one call when recording is on; `fmt` prints the arguments.
void kivo_seam_record(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Records a call without arguments.
void kivo_seam_record(const char* name);

// Test control: switch recording on or off, read and clear the record.
void kivo_seam_recording_set(bool on);
std::vector<kivo_seam_call_t> kivo_seam_calls();
void kivo_seam_calls_clear();
