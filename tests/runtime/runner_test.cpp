// The real command runner's time limit holds over the whole run: a child that
// closes its output and runs on is killed at the limit, not waited for.
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/kivo_shell.h"

TEST(Runner, TimeLimitHoldsAfterTheOutputCloses) {
  struct Case {
    const char* script;
    int timeout_ms;
    bool timed_out;
    int status;
    const char* output;
  } cases[] = {
      {"echo done; exit 3", 5000, false, 3, "done\n"},
      {"echo before; exec >&- 2>&-; sleep 30", 300, true, -1, "before\n"},
      {"sleep 30", 300, true, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const auto start = std::chrono::steady_clock::now();
    kivo_cmd_result_t r = kivo_runner_real()->run_argv({"/bin/sh", "-c", c.script}, c.timeout_ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.timed_out, c.timed_out);
    if (!c.timed_out) {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.output, c.output);
    EXPECT_LT(took, std::chrono::seconds(10)) << "the child ran past its limit";
  }
}
