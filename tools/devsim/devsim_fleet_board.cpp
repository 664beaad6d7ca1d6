// The board's side of `devsim fleet`: CAN devices announced on the local bus
// and radio devices paired through the radio module (see devsim_fleet.h).
#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "devsim_fleet.h"
#include "runtime/kivo_raii.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The CAN devices' model; their transport is given in the announcement.
constexpr char kBusMid[] = "60";
// The CAN service announces its devices on-line this many at a time.
constexpr size_t kOnlineChunk = 50;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace

// The MAC is a fixed prefix followed by the low 24 bits of fastcon_addr + k as six hex digits; for
// example, fastcon_addr 4096 and k 2 give 4098 = 0x1002, which ends the MAC in "001002". The
// 16-byte buffer holds the 12 characters and the terminator.
std::string devsim_fleet_fastcon_mac(const devsim_fleet_cfg_t& cfg, int k) {
  char mac[16];
  std::snprintf(mac, sizeof mac, "f0fa5c%06x", static_cast<unsigned>(cfg.fastcon_addr + k) & 0xFFFFFFu);
  return mac;
}

// CAN device k takes its MAC and key from k + 1, so k 0 gives a MAC ending in 00000001 and a key
// ending in 0000000001. bus_index_ maps each MAC back to its position so collect can match a
// check's "sub" to its device.
devsim_fleet_board_t::devsim_fleet_board_t(const devsim_fleet_cfg_t& cfg) : cfg_(cfg) {
  for (int k = 0; k < cfg.bus_count; ++k) {
    char mac[24], key[24];
    std::snprintf(mac, sizeof mac, "0000cccc%08x", static_cast<unsigned>(k + 1));
    std::snprintf(key, sizeof key, "CanKey%010d", k + 1);
    bus_index_[mac] = bus_devices_.size();
    bus_devices_.push_back({mac, key});
  }
  // Radio MACs map to k, so relays for that MAC land in relayed_[k]. A negative fastcon_count
  // leaves relayed_ empty.
  for (int k = 0; k < cfg.fastcon_count; ++k) fastcon_index_[devsim_fleet_fastcon_mac(cfg, k)] = static_cast<size_t>(k);
  relayed_.assign(static_cast<size_t>(std::max(cfg.fastcon_count, 0)), 0);
  announced_.resize(bus_devices_.size());
  checked_.assign(bus_devices_.size(), false);
}

// Stops the bus role only if start created it.
devsim_fleet_board_t::~devsim_fleet_board_t() {
  if (bus_) bus_->stop();
}

bool devsim_fleet_board_t::start(std::string* err) {
  devsim_role_cfg_t rc;
  rc.kind = "bus";
  rc.name = "board";
  rc.mac = "board";
  rc.key = cfg_.bus_key;
  rc.extra_keys = {cfg_.home_key};  // the radio devices' statuses are relayed under the home key
  rc.broker = cfg_.bus_broker;
  rc.quiet = true;
  // bus_ is created only after devsim_role_finish succeeds. devsim_fleet_run returns when start
  // fails and calls no other method in that case.
  if (!devsim_role_finish(&rc, err)) return false;
  bus_ = devsim_cloud_role(rc, &inbox_);
  return bus_->start(err);
}

bool devsim_fleet_board_t::send(const std::string& topic, const std::string& cid, const std::string& key,
                                const std::string& inner, int i) {
  std::string err;
  // A failed send is printed and returns false, and report counts only the reports that were sent.
  if (bus_->send_as(topic, cid, key, inner, i, &err)) return true;
  devsim_print("[fleet] " + topic + ": " + err);
  return false;
}

void devsim_fleet_board_t::collect(int ms) {
  devsim_received_t r;
  // Only the first take waits up to ms. Once a packet arrives, ms drops to 0, so the packets
  // already queued are taken without waiting and the loop ends when the inbox is empty.
  while (inbox_.take("board", ms, &r)) {
    ms = 0;
    if (r.stale) continue;
    if (r.from == "/fastcon/pair") {
      // Each pairing message containing "success" adds one arrival time. pair_fastcon detects a
      // new pairing by comparing the list's size before and after a press.
      if (r.pkt.inner.find("\"success\"") != std::string::npos) pair_successes_.push_back(r.at);
      continue;
    }
    const std::string relay = "/jsonStatus/" + cfg_.home_mac + "/";
    // rfind at position 0 tests for the prefix. The rest of the topic is the MAC, and it is
    // counted only when it names a known radio device.
    if (r.from.rfind(relay, 0) == 0) {
      auto it = fastcon_index_.find(r.from.substr(relay.size()));
      if (it != fastcon_index_.end()) ++relayed_[it->second];
      continue;
    }
    if (r.from != "can/check") continue;
    kivo_cjson_ptr o(cJSON_Parse(r.pkt.inner.c_str()));
    const cJSON* sub = cJSON_GetObjectItemCaseSensitive(o.get(), "sub");
    if (!cJSON_IsString(sub)) continue;
    auto it = bus_index_.find(sub->valuestring);
    // Unknown subs and repeated checks of an already checked device are ignored. checked_count_
    // therefore counts distinct devices, and check_ms_ holds one time per device.
    if (it == bus_index_.end() || checked_[it->second]) continue;
    checked_[it->second] = true;
    ++checked_count_;
    check_ms_.push_back(ms_between(announced_[it->second], r.at));
  }
}

int devsim_fleet_board_t::announce_bus() {
  if (bus_devices_.empty()) return 0;
  const auto t0 = clock_type::now();
  const std::string home = cfg_.home_mac;
  // The web front end registers each device with the host (the default key,
  // as the front end does before it holds the device's).
  for (size_t k = 0; k < bus_devices_.size() && !g_devsim_stop.load(); ++k) {
    const bus_device_t& d = bus_devices_[k];
    // The time is stamped before the send, so check_ms_ runs from the announcement to the host's
    // check.
    announced_[k] = clock_type::now();
    send("devInfoHttp/" + home + "/" + d.mac, "board", cfg_.bus_key,
         R"({"t":"devinfo","newly":1,"infolist":[")" + d.mac + R"(",")" + kBusMid + R"(",-1,1,0,"","1.0","v",")" +
             d.key + R"(","can )" + std::to_string(k + 1) + R"(","","",0]})",
         1);
    // Draining after each announcement stamps early checks close to their arrival instead of after
    // the whole loop.
    collect(0);
  }
  // The CAN service finds them on its lines: on-line, then a first status each.
  for (size_t k = 0; k < bus_devices_.size() && !g_devsim_stop.load(); k += kOnlineChunk) {
    std::string list;
    // With kOnlineChunk 50, 120 devices give three "/online" messages listing 50, 50 and 20 MACs.
    // Each message is sealed with the MAC and key of the first device it lists.
    for (size_t j = k; j < bus_devices_.size() && j < k + kOnlineChunk; ++j)
      list += (list.empty() ? "\"" : ",\"") + bus_devices_[j].mac + "\"";
    send("/online", bus_devices_[k].mac, bus_devices_[k].key,
         R"({"t":"connect","onlineSub":[)" + list + R"(],"offlineSub":[]})", 1);
  }
  for (size_t k = 0; k < bus_devices_.size() && !g_devsim_stop.load(); ++k) {
    report(static_cast<int>(k));
    collect(0);
  }
  // The wait grows with the fleet: 10 s plus 50 ms per device, so 200 devices wait at most 20 s
  // for their checks.
  const auto end = clock_type::now() + std::chrono::seconds(10) +
                   std::chrono::milliseconds(50) * static_cast<long long>(bus_devices_.size());
  while (checked_count_ < static_cast<int>(bus_devices_.size()) && clock_type::now() < end && !g_devsim_stop.load())
    collect(200);
  char line[256];
  std::snprintf(line, sizeof line,
                "fleet: bus: %d of %zu devices announced and checked in %.1f s (devInfoHttp -> can/check ms: %s)",
                checked_count_, bus_devices_.size(), ms_between(t0, clock_type::now()) / 1000,
                devsim_fleet_pcts(check_ms_).c_str());
  devsim_print(line);
  return checked_count_;
}

int devsim_fleet_board_t::pair_fastcon() {
  if (cfg_.fastcon_count <= 0) return 0;
  const auto t0 = clock_type::now();
  std::vector<double> ms;
  int unanswered = 0;
  // One device joins per press. A press the host did not hear (its
  // subscriptions on their way) is repeated; a few in a row end the pairing.
  while (static_cast<int>(ms.size()) < cfg_.fastcon_count && unanswered < 5 && !g_devsim_stop.load()) {
    const size_t before = pair_successes_.size();
    const auto pressed = clock_type::now();
    send("/key", "board", cfg_.bus_key, R"({"cols":["key"],"dat":["matching"]})", 0);
    const auto end = pressed + std::chrono::seconds(5);
    while (pair_successes_.size() == before && clock_type::now() < end && !g_devsim_stop.load()) collect(100);
    if (pair_successes_.size() == before) {
      ++unanswered;
      continue;
    }
    unanswered = 0;
    // Only the first success after the press is timed. Any later success stays in the list, and
    // the next press measures against the new size.
    ms.push_back(ms_between(pressed, pair_successes_[before]));
  }
  char line[256];
  std::snprintf(line, sizeof line,
                "fleet: fastcon: %zu of %d devices paired in %.1f s (key press -> pairing success ms: %s)", ms.size(),
                cfg_.fastcon_count, ms_between(t0, clock_type::now()) / 1000, devsim_fleet_pcts(ms).c_str());
  devsim_print(line);
  return static_cast<int>(ms.size());
}

int devsim_fleet_board_t::print_relayed() {
  // Pending relays are taken first so the figures include everything relayed so far.
  collect(0);
  int devices = 0;
  long long all = 0;
  for (long long n : relayed_) {
    devices += n > 0 ? 1 : 0;
    all += n;
  }
  char line[160];
  std::snprintf(line, sizeof line, "fleet: fastcon: the host relayed statuses of %d of %zu radio devices (%lld in all)",
                devices, relayed_.size(), all);
  devsim_print(line);
  return devices;
}

void devsim_fleet_board_t::report(int k) {
  // An out-of-range k sends nothing.
  if (k < 0 || static_cast<size_t>(k) >= bus_devices_.size()) return;
  const bus_device_t& d = bus_devices_[static_cast<size_t>(k)];
  if (send("/jsonStatus/" + cfg_.home_mac + "/" + d.mac, d.mac, d.key,
           R"({"t":"dat","mac":")" + d.mac + R"(","mid":")" + kBusMid + R"(","opt":["Pow"],"p":[)" +
               std::to_string(reports_.load() % 2) + "]}",
           0))
    ++reports_;
}
