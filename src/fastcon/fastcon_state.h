// Flags and small values shared by the fastcon threads (event, handle, reader,
// check and the 100 ms timer). Each is atomic; none guards anything else.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct fastcon_state_t {
  // 1 when the device list must be republished.
  std::atomic<int> device_online_change{0};
  // 1 while the app is adding devices (stray devices are then not reset).
  std::atomic<int> sapp_new_device_add{0};
  std::atomic<int> scene_lock_one{0};
  std::atomic<int> scene_lock_two{0};
  std::atomic<int> scene_lock_three{0};
  // Last second-generation panel scene id seen (0 after one second).
  std::atomic<int> scene_linkpad2_status{0};
  // Last first-generation panel default scene id.
  std::atomic<uint32_t> default_scene_id{0};
  // The last lock1 the scene-lock publication was called with.
  std::atomic<int> last_lock1{0};

  // The module's own MAC (12 lower-case hex digits), learned from "AT+RSPC".
  std::string fa_mac() const;
  void set_fa_mac(const std::string& mac);
  // Host and home MACs, read when the service starts.
  std::string host_mac() const;
  std::string home_mac() const;
  void set_macs(const std::string& host, const std::string& home);

 private:
  mutable std::mutex lock_;
  std::string fa_mac_;
  std::string host_mac_;
  std::string home_mac_;
};

fastcon_state_t& fastcon_state();
