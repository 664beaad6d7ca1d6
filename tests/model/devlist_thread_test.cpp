// The registry under concurrent use: one thread adds and removes devices
// while others look entries up by a copy of the MAC, walk the table and build
// the JSON arrays. Run under the address and thread sanitizers.
#include <atomic>
#include <thread>
#include <vector>

#include "devlist_fixture.h"

TEST_F(DevlistTest, ConcurrentAddDeleteLookupAndWalk) {
  constexpr unsigned kMacs = 64;
  constexpr int kRounds = 3000;
  std::atomic<bool> stop{false};
  std::atomic<long> found{0}, walked{0};

  std::thread writer([&] {
    for (int i = 0; !stop || i < kRounds; i++) {
      std::string mac = mac_of(static_cast<unsigned>(i) % kMacs);
      if (i % 3 == 2) {
        (void)product_delete_subdev_form_host(mac.c_str());
      } else {
        kivo_subdev_list_t r = rec(mac, i % 2 ? DEV_TYPE_FASTCON : DEV_TYPE_UDP);
        r.devExt = strdup("ext");
        bool added;
        {
          // An add hands out its entry: it runs under the guard.
          auto g = product_registry_lock();
          added = product_add_subdev_to_host(&r) != nullptr;
        }
        if (!added) free(r.devExt);
        if (i % 50 == 0) (void)product_subdev_clear_fd(3);
      }
    }
  });

  auto reader = [&](unsigned seed) {
    unsigned n = seed;
    for (int round = 0; round < kRounds; round++) {
      n = n * 1103515245u + 12345u;
      std::string mac = mac_of(n % kMacs);  // what crosses threads is the MAC
      if (auto s = product_subdev_snapshot(mac.c_str())) {
        EXPECT_EQ(mac, s->rec.mac);
        found++;
      }
      {
        // A span of statements on one entry holds the guard.
        auto g = product_registry_lock();
        if (kivo_subdev_list* e = product_get_subdev_form_host(mac.c_str())) {
          // Alternating lengths: the buffer is replaced, not only rewritten.
          const std::string status = n % 2 ? "{\"Pow\":1}" : "{\"Pow\":0,\"pad\":\"" + std::string(80, 'x') + "\"}";
          EXPECT_EQ(kivo_subdev_set_data(e, status.c_str(), status.size()), 0);
          e->dev_socket.fd = 3;
        }
      }
      product_subdev_for_each([&](kivo_subdev_list* e) {
        EXPECT_EQ(strnlen(e->mac, sizeof(e->mac)), 12u);
        walked++;
        return true;
      });
      cJSON* arr = product_devList_subdev_jsonArry_get(product_get_host_list(), 0, 10, DEV_TYPE_FASTCON);
      cJSON_Delete(arr);
      {
        // The walk hands out entries: it runs under the guard.
        auto g = product_registry_lock();
        uint32_t start = 0;
        while (product_get_dev_by_type(&start, DEV_TYPE_UDP)) {
        }
      }
    }
  };
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 3; t++) readers.emplace_back(reader, t + 1);
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();

  EXPECT_GT(found.load(), 0);
  EXPECT_GT(walked.load(), 0);
  // The table stayed dense and consistent with its counters.
  kivo_host_info_t* h = product_get_host_list();
  auto g = product_registry_lock();
  uint32_t fastcon = 0;
  for (uint32_t i = 0; i < h->devCnt; i++) {
    ASSERT_NE(h->subList[i], nullptr);
    if (h->subList[i]->dev_type == DEV_TYPE_FASTCON) fastcon++;
  }
  EXPECT_EQ(h->subList[h->devCnt], nullptr);
  EXPECT_EQ(h->fastconCnt, fastcon);
}

TEST_F(DevlistTest, ConcurrentBusAddsOfTheSameDeviceAddItOnce) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (unsigned i = 0; i < 50; i++) {
        if (product_linkinglist_candev_add(mac_of(i).c_str(), "60") >= 0) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 50);
  EXPECT_EQ(product_subdev_info_list_count(product_get_host_list()->list_can_linking), 50u);
  EXPECT_EQ(product_subdev_info_list_count(product_get_host_list()->subLinkingList), 50u);
}

TEST_F(DevlistTest, ModelConfigurationReloadWhileReadersLookUp) {
  write_mid_config(R"({"70001":{"type_value":3},"70002":{"type_value":4}})");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; t++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000; i++) {
        int type = product_get_subdev_type_by_config(i % 2 ? "70001" : "70002");
        if (type != (i % 2 ? DEV_TYPE_UDP : DEV_TYPE_FASTCON)) bad++;  // never a freed or missing document
      }
    });
  }
  std::thread updater([&] {
    for (int i = 0; !stop && i < 200; i++) (void)kivo_mid_config_update();
  });
  for (auto& t : readers) t.join();
  stop = true;
  updater.join();
  EXPECT_EQ(bad.load(), 0);
}
