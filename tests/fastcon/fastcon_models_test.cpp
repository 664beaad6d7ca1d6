// The model table: each id once, a silent device's idle status fits, and an
// unknown id is treated as a plain queryable device. What each model's facts
// do is tested through the handlers, polling and publications.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fastcon/fastcon_models.h"

namespace {

TEST(FastconModels, EachModelOnceAndUnknownModelsArePlainDevices) {
  size_t n = 0;
  const fastcon_model_t* rows = fastcon_models(&n);
  std::set<std::string> ids;
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(ids.insert(rows[i].mid).second) << rows[i].mid << " written twice";
    EXPECT_LE(rows[i].idle_len, FASTCON_IDLE_STATUS_MAX) << rows[i].mid;
    // A device given an idle status is one that answers no query.
    if (rows[i].idle_len > 0) {
      EXPECT_TRUE(rows[i].traits & FA_MODEL_SILENT) << rows[i].mid;
    }
  }
  for (const char* mid : {"99999", "", "7031", "703140"}) {
    const fastcon_model_t& m = fastcon_model(mid);
    EXPECT_EQ(m.status_len, 0) << mid;
    EXPECT_EQ(m.traits, 0) << mid;
    EXPECT_EQ(m.unconfirmed, FA_UNCONFIRMED_SET_500) << mid;
    EXPECT_EQ(m.reset, FA_RESET_CTRL) << mid;
  }
  EXPECT_EQ(fastcon_model(nullptr).traits, 0);
}

}  // namespace
