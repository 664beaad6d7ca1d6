// Shared main of every unit-test binary.
//
// Before any test runs, the process gets a fresh board root in a temporary
// directory and the recording command runner, so no test reaches the real
// /data or runs a real board command. Each test starts with an empty runner
// script, a clean log capture and an empty record of calls into services not
// built yet (see test_env.h).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kivo_paths.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/outbound/kivo_outbound.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "protocol/sockets/kivo_socket.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

std::shared_ptr<RecordingRunner> g_runner;
std::string g_root;
std::mutex g_scene_subs_lock;
std::vector<std::string> g_scene_subs;

// Unit tests run no broker: the scene answers' subscription is only noted.
int note_scene_subscription(bool create) {
  std::lock_guard<std::mutex> g(g_scene_subs_lock);
  g_scene_subs.push_back(create ? "create" : "delete");
  return 0;
}

// The execution-check answers' subscription is noted as a call.
int note_scene_check_subscription() {
  kivo_seam_record("start_subscribe_scene_check_rsp");
  return 0;
}

class ResetPerTest : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    g_runner->clear();
    kivo_seam_calls_clear();
    {
      std::lock_guard<std::mutex> g(g_scene_subs_lock);
      g_scene_subs.clear();
    }
    kivo_scene_resp_subscribe_set_for_test(note_scene_subscription);
    kivo_scene_check_subscribe_set_for_test(note_scene_check_subscription);
    kivo_clock_use_real();
    kivo_log_level_set(KIVO_LOG_INFO);
    // The tables the daemon installs at start-up; a test may install its own.
    kivo_pipeline_set_handles(kivo_handles_built());
    kivo_pipeline_set_send_handles(kivo_send_handles_built());
    kivo_pipeline_set_writer(socket_connect_write);
    test_log().start();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    test_log().stop();
    kivo_clock_use_real();
  }
};

}  // namespace

RecordingRunner& test_runner() { return *g_runner; }

std::vector<std::string> scene_subscriptions_started() {
  std::lock_guard<std::mutex> g(g_scene_subs_lock);
  return g_scene_subs;
}
const std::string& test_board_root() { return g_root; }

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/kivo-test-root-XXXXXX";
  if (!mkdtemp(tmpl)) return 2;
  g_root = tmpl;
  setenv("KIVO_BOARD_ROOT", g_root.c_str(), 1);
  kivo_board_root_set(g_root);
  kivo_time_refresh();
  g_runner = std::make_shared<RecordingRunner>();
  kivo_runner_install(g_runner);
  kivo_seam_recording_set(true);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetPerTest);
  int rc = RUN_ALL_TESTS();
  kivo_log_set_sink(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(g_root, ec);
  return rc;
}
