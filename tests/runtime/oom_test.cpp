// A failed operator new ends the process through the fatal exit, with the
// out-of-memory line and status 1, like a failed essential malloc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <new>
#include <string_view>

#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

TEST(OutOfMemory, FailedNewEndsThroughTheFatalExit) {
  GTEST_FLAG_SET(death_test_style, "fast");  // no re-exec: the arm64 tests run under an emulator
  EXPECT_EXIT(
      {
        kivo_log_set_sink([](std::string_view line) { (void)!write(STDERR_FILENO, line.data(), line.size()); });
        kivo_install_oom_handler();
        std::new_handler on_failure = std::get_new_handler();
        if (on_failure) on_failure();
        _exit(0);  // no handler installed: not the fatal exit
      },
      ::testing::ExitedWithCode(1), "KIVO_ERR_NO_MEM(.|\n)*>>>>>>>>>malloc failed!!!<<<<<<<<<<<<");
}
