// The record of calls into services not built yet: what it keeps, and that
// it keeps nothing unless switched on.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/kivo_seam_calls.h"
#include "support/test_env.h"

namespace {

// Four threads record 800 calls in all. Only the latest kKivoSeamCallsKept are kept, with the
// oldest dropped, so the count equals that limit.
TEST(SeamCalls, KeepsTheLatestCallsFromAnyThreadInOrder) {
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t)
    callers.emplace_back([t] {
      for (int i = 0; i < 200; ++i) kivo_seam_record("threaded", "%d %d", t, i);
    });
  for (auto& c : callers) c.join();
  EXPECT_EQ(seam_calls("threaded").size(), kKivoSeamCallsKept) << "the oldest calls are dropped";
  kivo_seam_calls_clear();

  // Each entry keeps its name and formatted arguments. A call with no format keeps an empty
  // string, and kivo_seam_calls returns the entries in call order.
  kivo_seam_record("publish", "%s %d", "aabbccddeeff", 1);
  kivo_seam_record("refresh");
  kivo_seam_record("publish", "%s %d", "", 0);
  EXPECT_EQ(seam_calls("publish"), (std::vector<std::string>{"aabbccddeeff 1", " 0"}));
  EXPECT_EQ(seam_calls("refresh"), std::vector<std::string>{""});
  ASSERT_EQ(kivo_seam_calls().size(), 3u);
  EXPECT_EQ(kivo_seam_calls()[1].name, "refresh");

  // While recording is off, nothing is kept, so publish still has 2 entries.
  kivo_seam_recording_set(false);
  kivo_seam_record("publish", "%s %d", "off", 2);
  kivo_seam_recording_set(true);
  EXPECT_EQ(seam_calls("publish").size(), 2u);
}

}  // namespace
