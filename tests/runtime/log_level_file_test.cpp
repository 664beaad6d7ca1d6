// The level files change the panel and fastcon masks and are emptied after reading.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_log_level_file.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

// One run: the mask before, the text written to the file and the mask expected after the poll.
struct Case {
  kivo_level_file_kind_t kind;
  int32_t before;
  const char* written;
  int32_t after;
};

int32_t mask_of(kivo_level_file_kind_t kind) {
  return kind == KIVO_LEVEL_FILE_PANEL ? panel_log_mask_get() : fastcon_log_mask_get();
}

void set_mask(kivo_level_file_kind_t kind, int32_t v) {
  // The panel setter takes an int; the fastcon setter takes debug_t, hence the cast below.
  if (kind == KIVO_LEVEL_FILE_PANEL)
    panel_log_mask_set(v);
  else
    fastcon_log_mask_set(static_cast<debug_t>(v));
}

}  // namespace

TEST(LevelFile, AppliesValueAndEmptiesFile) {
  const Case cases[] = {
      {KIVO_LEVEL_FILE_PANEL, 0, "48", 48},          // MQTT (32) and LED (16)
      {KIVO_LEVEL_FILE_PANEL, 8, "-1", 8},           // negative: unchanged
      {KIVO_LEVEL_FILE_PANEL, 8, "junk", 8},         // not a number: unchanged
      {KIVO_LEVEL_FILE_FASTCON, 0, "5", 5},
      {KIVO_LEVEL_FILE_FASTCON, 0, "-1", 255},       // low 8 bits of any value
      {KIVO_LEVEL_FILE_FASTCON, 1, "258", 2},
  };
  std::string path = test_board_root() + "/level.config";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    set_mask(c.kind, c.before);
    write_file(path, c.written);
    // Opened read-write because the poll both reads the value and empties the file through this
    // descriptor.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // Returns 1 whenever the file had content, even when the value is refused and the mask stays.
    EXPECT_EQ(kivo_level_file_poll_once(fd, c.kind), 1);
    close(fd);
    EXPECT_EQ(mask_of(c.kind), c.after);
    EXPECT_EQ(read_file_text(path), "");
  }
  // Masks are process-wide, so they are put back to 0 for later tests.
  set_mask(KIVO_LEVEL_FILE_PANEL, 0);
  set_mask(KIVO_LEVEL_FILE_FASTCON, 0);
}

TEST(LevelFile, EmptyFileChangesNothing) {
  std::string path = test_board_root() + "/empty.config";
  write_file(path, "");
  panel_log_mask_set(4);
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // An empty file returns 0 and leaves the mask as it was.
  EXPECT_EQ(kivo_level_file_poll_once(fd, KIVO_LEVEL_FILE_PANEL), 0);
  close(fd);
  EXPECT_EQ(panel_log_mask_get(), 4);
  panel_log_mask_set(0);
}

TEST(LevelFile, PollerThreadAppliesPanelFileOnTheBoardPath) {
  std::string path = kivo_path(KIVO_PATH_PANEL_LOGLEVEL);
  write_file(path, "48");
  panel_log_mask_set(0);
  // Starts the poller thread on the board path. wait_until retries its condition because the
  // thread applies and empties the file some time later.
  ASSERT_EQ(server_log_module(), 0);
  EXPECT_TRUE(wait_until([] { return panel_log_mask_get() == 48; }));
  EXPECT_TRUE(wait_until([&] { return read_file_text(path).empty(); }));
  panel_log_mask_set(0);
}
