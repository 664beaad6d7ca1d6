// The daemon's wiring table: every hook set, and an empty row found.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "daemon/kivo_event_cb.h"
#include "daemon/kivo_wiring.h"
#include "fastcon/fastcon_publish.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "support/test_env.h"

namespace {

TEST(Wiring, EveryHookIsSetAndInstalled) {
  kivo_wiring_t w;
  EXPECT_TRUE(kivo_wiring_fill(&w).empty());
  // One row per hook: no name twice.
  size_t count = 0;
  const kivo_wiring_row_t* rows = kivo_wiring_table(&count);
  std::set<std::string> names;
  for (size_t i = 0; i < count; ++i) EXPECT_TRUE(names.insert(rows[i].hook).second) << rows[i].hook;
  // What start-up installs is what the modules then call.
  ASSERT_EQ(kivo_wiring_install(), 0);
  const kivo_handle_hooks_t handlers = kivo_handle_hooks();
  EXPECT_TRUE(handlers.room_change && handlers.wifi_connect_confirm && handlers.host_status_upload);
  const fastcon_hooks_t fastcon = fastcon_hooks();
  EXPECT_TRUE(fastcon.default_scene && fastcon.factory_scene);
  EXPECT_EQ(kivo_wiring_installed().event_loop.handler, &kivo_event_loop_cb);
  kivo_handle_set_hooks({});
  fastcon_hooks_set({});
}

// A hook left empty is found by its group, and start-up would stop there
// instead of failing at the hook's first use.
TEST(Wiring, AnEmptyHookIsFoundByItsGroup) {
  kivo_wiring_t w;
  ASSERT_TRUE(kivo_wiring_fill(&w).empty());
  EXPECT_TRUE(kivo_wiring_unset(w).empty());
  const struct {
    void (*empty)(kivo_wiring_t&);
    const char* group;
  } cases[] = {
      {[](kivo_wiring_t& x) { x.event_loop.handler = nullptr; }, "event_loop.*"},
      {[](kivo_wiring_t& x) { x.registry.event_persistent = nullptr; }, "registry.*"},
      {[](kivo_wiring_t& x) { x.identity.timers_refresh_all = nullptr; }, "identity.*"},
      {[](kivo_wiring_t& x) { x.pipeline.writer = nullptr; }, "pipeline.*"},
      {[](kivo_wiring_t& x) { x.handlers.host_status_upload = nullptr; }, "handlers.*"},
      {[](kivo_wiring_t& x) { x.control.host_cmd = nullptr; }, "control.*"},
      {[](kivo_wiring_t& x) { x.monitor.factory_mode = nullptr; }, "monitor.*"},
      {[](kivo_wiring_t& x) { x.fastcon.factory_scene = nullptr; }, "fastcon.*"},
      {[](kivo_wiring_t& x) { x.restart.backup_status = nullptr; }, "restart.*"},
      {[](kivo_wiring_t& x) { x.backup.host_status = nullptr; }, "backup.*"},
      {[](kivo_wiring_t& x) { x.factory.pair_net_state = nullptr; }, "factory.*"},
      {[](kivo_wiring_t& x) { x.panel.factory_enter = nullptr; }, "panel.*"},
  };
  for (const auto& c : cases) {
    kivo_wiring_t broken = w;
    c.empty(broken);
    EXPECT_EQ(kivo_wiring_unset(broken), std::vector<std::string>{c.group});
  }
}

}  // namespace
