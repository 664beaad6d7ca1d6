// Fixture of the fastcon tests: fresh database files in the test's board root,
// empty rings, plans and timers, a registry with a known home, and every
// fastcon publication recorded instead of reaching a broker.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_log.h"
#include "support/test_devices.h"
#include "support/test_env.h"

// Each test gets this state from SetUp, and TearDown undoes the parts that reach beyond the
// fixture's lifetime. ASSERT_EQ inside SetUp only leaves SetUp, and gtest then skips the test
// body.
class FastconTest : public ::testing::Test {
 protected:
  // The home identity is written as the product MAC and passed as the second value to set_macs.
  // The link tests build every /jsonStatus/ topic from it.
  static constexpr const char* kHome = "a1b2c3d4e5f60001";

  void SetUp() override {
    // The MAC is written only when it differs, so runs where it already matches never rewrite the
    // stored product setting.
    if (product_get_mac_str() != kHome) {
      ASSERT_EQ(product_set_mac_str(kHome), 0);
    }
    // The link test expects these four key bytes (0a 0b 0c 0d) in the AT+SETINFO frame it sends.
    if (product_get_Gnetkey() != "0a0b0c0d") {
      ASSERT_EQ(product_set_Gnetkey("0a0b0c0d"), 0);
    }
    product_host_list_reset();
    // The four database files are deleted before fastcon_db_create_all, so each test starts with
    // empty tables rather than rows left by an earlier test.
    for (kivo_path_id_t id : {KIVO_PATH_FASTCON_DB, KIVO_PATH_FASTCON_SCENE_DB, KIVO_PATH_FASTCON_LIMIT_DB,
                              KIVO_PATH_FASTCON_DELETE_DB})
      std::filesystem::remove(kivo_path(id));
    std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR));
    ASSERT_EQ(fastcon_db_create_all(), 0);
    fastcon_queues_clear();
    fastcon_timers_reset();
    // After the bulk reset, every timer id from 0 to FT_COUNT-1 is also cleared one by one.
    for (int i = 0; i < FT_COUNT; ++i) fastcon_timer_clear(static_cast<fastcon_timer_id_t>(i));
    fastcon_poll_reset();
    fastcon_sent_scene_clear();
    fastcon_state().device_online_change.store(0);
    fastcon_state().sapp_new_device_add.store(0);
    fastcon_state().scene_linkpad2_status.store(0);
    fastcon_state().last_lock1.store(0);
    fastcon_state().scene_lock_one.store(0);
    fastcon_state().scene_lock_two.store(0);
    fastcon_state().scene_lock_three.store(0);
    fastcon_state().set_macs("f0f0f0f0f0f0", kHome);
    // Publications are appended under pub_lock_, because in the link and service tests they arrive
    // from the reader and handle threads.
    fastcon_publish_set_observer([this](const fastcon_publication_t& p) {
      std::lock_guard<std::mutex> g(pub_lock_);
      pubs_.push_back(p);
    });
    fastcon_log_mask_set(0x0F);
    // Clearing the log means test_log().contains() only sees lines written during this test.
    test_log().clear();
  }

  void TearDown() override {
    // The observer is removed first, so no thread can still call the lambda after the fixture's
    // pubs_ is gone.
    fastcon_publish_set_observer(nullptr);
    fastcon_hooks_set({});
    fastcon_queues_clear();
    product_host_list_reset();
  }

  std::vector<fastcon_publication_t> pubs() {
    // Returns a copy taken under the lock, so a caller can iterate while other threads keep
    // publishing.
    std::lock_guard<std::mutex> g(pub_lock_);
    return pubs_;
  }
  std::vector<fastcon_publication_t> pubs_on(const std::string& topic) {
    std::vector<fastcon_publication_t> out;
    for (const fastcon_publication_t& p : pubs())
      if (p.topic == topic) out.push_back(p);
    return out;
  }
  void clear_pubs() {
    std::lock_guard<std::mutex> g(pub_lock_);
    pubs_.clear();
  }

  // The `%.*s` format copies at most the field size minus one, so an over-long MAC or model id is
  // cut short and still NUL-terminated. Status starts as "0" and rowid as -1.
  static host_fastcon_devcie_info_t dev(int addr, const char* mac, const char* mid, int online = 1, int gid = 1) {
    host_fastcon_devcie_info_t d{};
    d.addr = addr;
    snprintf(d.mac, sizeof d.mac, "%.*s", static_cast<int>(sizeof d.mac - 1), mac);
    snprintf(d.mid, sizeof d.mid, "%.*s", static_cast<int>(sizeof d.mid - 1), mid);
    d.gid = static_cast<uint8_t>(gid);
    d.online = static_cast<uint8_t>(online);
    snprintf(d.status, sizeof d.status, "0");
    d.rowid = -1;
    return d;
  }
  static void store(const host_fastcon_devcie_info_t& d) {
    // ASSERT inside a static void helper only returns from the helper. The calling test keeps
    // running after a failed insert unless it checks for failure itself.
    ASSERT_EQ(fastcon_info_sql_table_insert(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, d), 1);
  }
  // A registry sub-device.
  static void reg(const char* mac, dev_type_t type, const char* mid, int macId, int room = 1, int online = 1) {
    // Adds a registry record. The registry's room, online flag and macId are set independently of
    // any database row.
    kivo_subdev_list_t r = test_subdev_record(mac, type);
    test_set_text(r.mid, mid);
    r.macId = macId;
    r.roomId = static_cast<uint32_t>(room);
    r.online = static_cast<uint8_t>(online);
    ASSERT_NE(test_subdev_add(r), nullptr);
  }
  // Every message of a ring, head first (the ring is emptied).
  static std::vector<fastcon_msg_t> drain(fastcon_ring_id_t id) {
    std::vector<fastcon_msg_t> out;
    fastcon_msg_t m{};
    while (fastcon_ring(id).head(&m)) {
      out.push_back(m);
      // Setting repeat_times to 0 lets pop_if_done treat the head as finished. The loop ends once
      // head() reports an empty ring.
      fastcon_ring(id).with_head([](fastcon_msg_t& h) { h.repeat_times = 0; });
      (void)fastcon_ring(id).pop_if_done(nullptr);
    }
    return out;
  }
  static std::string bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

 private:
  std::mutex pub_lock_;
  std::vector<fastcon_publication_t> pubs_;
};
