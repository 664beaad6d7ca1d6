// Main, panel and fastcon line forms and the main level filter.
#include <gtest/gtest.h>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "support/test_env.h"

TEST(Log, InfoLevelFiltersDebugAndVerbose) {
  // At info level, error, warning and info pass; debug and verbose are dropped.
  kivo_log_level_set(KIVO_LOG_INFO);
  KIVO_LOGE("e-line\n");
  KIVO_LOGW("w-line\n");
  KIVO_LOGI("i-line\n");
  KIVO_LOGD("d-line\n");
  KIVO_LOGV("v-line\n");
  EXPECT_TRUE(test_log().contains("[E]"));
  EXPECT_TRUE(test_log().contains("[W]"));
  EXPECT_TRUE(test_log().contains("[I]"));
  EXPECT_FALSE(test_log().contains("d-line"));
  EXPECT_FALSE(test_log().contains("v-line"));
}

TEST(Log, MainLineFormPadsStampWithSpaces) {
  // 7 March 2025 09:05:02 on the board's clock (UTC+8) is 01:05:02 UTC.
  setenv("TZ", "UTC", 1);
  // TZ is set to UTC so the host zone cannot shift the stamp. The expected hour 9 therefore does
  // not come from the process time zone.
  tzset();
  kivo_clock_use_fake(1741309502);
  // Refreshes the logger's time from the fake clock before the line is written.
  kivo_time_refresh();
  KIVO_LOGI("request_handle is running\n");
  auto lines = test_log().lines();
  ASSERT_EQ(lines.size(), 1u);
  // The macro call is three lines above; moving it changes the expected line number.
  int line = __LINE__ - 3;
  // Date and time fields are padded with spaces, not zeros: month 3 becomes " 3" and hour 9
  // becomes " 9".
  EXPECT_EQ(lines[0], "[2025- 3- 7  9: 5: 2][I][TestBody][" + std::to_string(line) + "]: request_handle is running\n");
}

TEST(Log, PanelAndFastconMasksSelectCategories) {
  panel_log_mask_set(LOGLEVEL_MQTT | LOGLEVEL_LED);
  PANEL_LOG(LOGLEVEL_MQTT, "mqtt %d\n", 1);
  PANEL_LOG(LOGLEVEL_KEY, "key %d\n", 2);
  fastcon_log_mask_set(2);
  FASTCON_LOG(2, "[FASTCON]%s\n", "shown");
  FASTCON_LOG(1, "[FASTCON]%s\n", "hidden");
  std::string all = test_log().text();
  // The panel form puts the function name on its own line before the message.
  EXPECT_NE(all.find("__func__[TestBody]:\nmqtt 1\n"), std::string::npos);
  EXPECT_EQ(all.find("key 2"), std::string::npos);
  EXPECT_NE(all.find("[FASTCON]shown"), std::string::npos);
  EXPECT_EQ(all.find("hidden"), std::string::npos);
  panel_log_mask_set(0);
  fastcon_log_mask_set(0);
}

TEST(Log, LongMessagesAreNotCut) {
  std::string big(5000, 'x');
  // Passes only if all 5000 characters reach the sink in one line.
  KIVO_LOGI("%s\n", big.c_str());
  EXPECT_TRUE(test_log().contains(big));
}
