// Set-up shared by every fuzz target: before the first input the process gets
// a fresh board root in a temporary directory (removed at exit) and a command
// runner that runs nothing, so no input can reach the real /data or a real
// board command. Logging is off so runs stay fast.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Idempotent; call at the top of LLVMFuzzerTestOneInput.
void kivo_fuzz_env_init();
// Commands starting with `prefix` answer `output` (still nothing runs).
void kivo_fuzz_runner_answer(const std::string& prefix, const std::string& output);
// The input as a NUL-terminated text (embedded zeros are kept in size()).
std::string kivo_fuzz_text(const uint8_t* data, size_t size);
