// devsim fleet: a full home of mixed kinds, for the figures of a full home.
// Every UDP device binds over the LAN in turn ("UBind" with the product
// default key, the next one once "UBindok" came or 3 s passed) and reports
// its raw status once ("binStatus"). The board's CAN devices are announced on
// the local bus and its radio devices paired (devsim_fleet_board.cpp); the
// mini app then pushes the paired radio devices to the host ("devListPush",
// as after a user's pairing) and pulls the host's list of UDP devices. Then
// the fleet keeps them alive: one packet every PERIOD/N seconds, going round
// the UDP and CAN devices, so each sends once per PERIOD seconds; a UDP
// device's packet is a status report ("dat" with its private key) every
// REPORT-th round, a heart-beat otherwise; a CAN device's is always a status
// report (the radio simulator reports for the radio devices). The host's
// commands and status checks are answered as a single device would. The UDP
// devices share the fleet's socket: the host answers each at the fleet's
// address, and the envelope's "tcid" names the device, whose key opens it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <cjson/cJSON.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "devsim_fleet.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_raii.h"

namespace {

using clock_type = std::chrono::steady_clock;

// While it lives, the calling thread opens its sockets in network namespace
// `ns` (a name under /run/netns or a path; empty: stays where it is); sockets
// stay in the namespace they were opened in.
class netns_scope_t {
 public:
  explicit netns_scope_t(const std::string& ns) {
    if (ns.empty()) return;
    home_ = kivo_fd_t(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    const std::string path = ns.find('/') == std::string::npos ? "/run/netns/" + ns : ns;
    kivo_fd_t target(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!home_.valid() || !target.valid() || setns(target.get(), CLONE_NEWNET) != 0) {
      err_ = "cannot enter network namespace " + path + ": " + std::strerror(errno);
      home_ = kivo_fd_t();
    }
  }
  ~netns_scope_t() {
    if (home_.valid() && setns(home_.get(), CLONE_NEWNET) != 0) {
      devsim_print("fleet: cannot return to the fleet's network namespace");
      std::abort();  // the bus would be reached in the wrong namespace
    }
  }
  netns_scope_t(const netns_scope_t&) = delete;
  netns_scope_t& operator=(const netns_scope_t&) = delete;
  // Why the namespace could not be entered; empty when it was.
  const std::string& error() const { return err_; }

 private:
  kivo_fd_t home_;
  std::string err_;
};

struct fleet_device_t {
  std::string mac;
  std::string key;
  std::atomic<bool> bound{false};
};

class fleet_t {
 public:
  explicit fleet_t(const devsim_fleet_cfg_t& cfg) : cfg_(cfg) {
    devices_.reserve(static_cast<size_t>(cfg.count));
    for (int i = 0; i < cfg.count; ++i) {
      auto d = std::make_unique<fleet_device_t>();
      char mac[32], key[32];
      std::snprintf(mac, sizeof mac, "%s%06x", cfg.mac_prefix.c_str(), static_cast<unsigned>(i + 1));
      std::snprintf(key, sizeof key, "FleetKey%08d", i + 1);
      d->mac = mac;
      d->key = key;
      by_mac_[d->mac] = d.get();
      devices_.push_back(std::move(d));
    }
  }
  ~fleet_t() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  bool start(std::string* err) {
    netns_scope_t lan(cfg_.lan_netns);
    if (!lan.error().empty()) return *err = lan.error(), false;
    kivo_fd_t fd = devsim_udp_bind(cfg_.bind_ip, cfg_.port, err);
    if (!fd.valid()) return false;
    host_.sin_family = AF_INET;
    host_.sin_port = htons(static_cast<uint16_t>(cfg_.host_port));
    if (inet_pton(AF_INET, cfg_.host.c_str(), &host_.sin_addr) != 1) {
      *err = "bad host address " + cfg_.host;
      return false;
    }
    fd_ = std::move(fd);
    thread_ = std::thread([this] { receive_loop(); });
    return true;
  }

  // Binds the devices one after the other. The number bound.
  int bind_all() {
    int bound = 0;
    for (auto& d : devices_) {
      if (g_devsim_stop.load()) break;
      const auto t0 = clock_type::now();
      send(*d, "{\"t\":\"UBind\",\"mid\":\"" + cfg_.mid + "\",\"ver\":\"1.0.0\",\"devkey\":\"" + d->key + "\"}", 1);
      std::unique_lock<std::mutex> lk(mu_);
      if (cv_.wait_for(lk, std::chrono::seconds(3), [&] { return d->bound.load() || g_devsim_stop.load(); }) &&
          d->bound.load())
        ++bound;
      bind_ms_.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
      lk.unlock();
      // Its raw status, as a bound device reports it: the host checks the
      // status of a device it holds none for at every heart-beat.
      if (d->bound.load()) send(*d, "{\"t\":\"binStatus\",\"mac\":\"" + d->mac + "\",\"binStatus\":\"AQID\"}", 0);
    }
    return bound;
  }

  // The keep-alive packet of device `i` in round `round`.
  void keep_alive(size_t i, long long round) {
    fleet_device_t& d = *devices_[i];
    if (cfg_.report_every > 0 && round % cfg_.report_every == cfg_.report_every - 1) {
      send(d, "{\"t\":\"dat\",\"opt\":[\"Pow\",\"SetTem\"],\"p\":[1," + std::to_string(20 + i % 10) + "]}", 0);
      ++reports_;
    } else {
      send(d, "{\"t\":\"hb\",\"cid\":\"" + d.mac + "\"}", 1);
      ++hbs_;
    }
  }

  void print_bind(int bound, double bind_s) const {
    char line[256];
    std::snprintf(line, sizeof line, "fleet: %d of %d devices bound in %.1f s (UBind -> UBindok ms: %s)", bound,
                  cfg_.count, bind_s, devsim_fleet_pcts(bind_ms_).c_str());
    devsim_print(line);
  }

  void print_sent(long long bus_reports) const {
    char line[320];
    std::snprintf(line, sizeof line,
                  "fleet: sent %lld heart-beats (%lld answered) and %lld status reports; %lld commands answered, "
                  "%lld packets not opened; %lld bus status reports",
                  hbs_.load(), hbok_.load(), reports_.load(), answered_.load(), unopened_.load(), bus_reports);
    devsim_print(line);
  }

 private:
  void send(const fleet_device_t& d, const std::string& inner, int i) {
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = d.mac;
    opt.msg_id = ++msg_id_;
    std::string wire, err;
    if (!devsim_seal(inner, opt, d.key, kDevsimDefaultKey, &wire, &err)) {
      devsim_print("[fleet] " + d.mac + ": " + err);
      return;
    }
    std::lock_guard<std::mutex> g(send_mu_);
    (void)sendto(fd_.get(), wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
  }

  void receive_loop() {
    std::vector<char> buf(65536);
    while (!stopping_.load() && !g_devsim_stop.load()) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      ssize_t n = recv(fd_.get(), buf.data(), buf.size() - 1, 0);
      if (n <= 0) continue;
      received(std::string(buf.data(), static_cast<size_t>(n)));
    }
  }

  void received(const std::string& text) {
    // The envelope's target names the device; a packet without one is opened
    // with the default key only.
    devsim_opened_t pkt;
    std::string err;
    fleet_device_t* d = nullptr;
    if (!devsim_open(text, {}, kDevsimDefaultKey, &pkt, &err) && pkt.tcid.empty()) {
      ++unopened_;
      return;
    }
    auto it = by_mac_.find(pkt.tcid);
    if (it != by_mac_.end()) {
      d = it->second;
      if (pkt.inner.empty() && !devsim_open(text, {d->key}, kDevsimDefaultKey, &pkt, &err)) {
        ++unopened_;
        return;
      }
    }
    if (pkt.inner.empty()) {
      ++unopened_;
      return;
    }
    if (!d) {
      // Answers that name their device inside ("mac").
      for (const auto& [mac, dev] : by_mac_)
        if (devsim_json_member_is(pkt.inner, "mac", mac)) d = dev;
      if (!d) return;
    }
    if (pkt.inner_t == "UBindok") {
      {
        std::lock_guard<std::mutex> g(mu_);
        d->bound = true;
      }
      cv_.notify_all();
    } else if (pkt.inner_t == "hbok") {
      ++hbok_;
    } else {
      devsim_role_cfg_t one;
      one.kind = "udp";
      one.mac = d->mac;
      if (auto reply = devsim_auto_answer(one, pkt)) {
        send(*d, reply->first, reply->second);
        ++answered_;
      }
    }
  }

  devsim_fleet_cfg_t cfg_;
  std::vector<std::unique_ptr<fleet_device_t>> devices_;
  std::map<std::string, fleet_device_t*> by_mac_;
  kivo_fd_t fd_;
  sockaddr_in host_{};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<long long> msg_id_{0}, hbs_{0}, hbok_{0}, reports_{0}, answered_{0}, unopened_{0};
  std::mutex send_mu_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<double> bind_ms_;
};

// The phone's mini app on its own socket: it binds (announcing the size of
// the list it will push), pushes the radio devices the user paired, and
// pulls the host's list of UDP devices.
class mini_app_t {
 public:
  explicit mini_app_t(const devsim_fleet_cfg_t& cfg) : cfg_(cfg) {}

  // Binds with "devCnt" `push_count`.
  bool bind(int push_count) {
    std::string err;
    {
      netns_scope_t lan(cfg_.lan_netns);
      if (lan.error().empty()) fd_ = devsim_udp_bind(cfg_.app_bind, 0, &err);
      else err = lan.error();
    }
    host_.sin_family = AF_INET;
    host_.sin_port = htons(static_cast<uint16_t>(cfg_.host_port));
    if (!fd_.valid() || inet_pton(AF_INET, cfg_.host.c_str(), &host_.sin_addr) != 1) {
      devsim_print("fleet: mini app socket on " + cfg_.app_bind + ": " + (err.empty() ? "bad host address" : err));
      return false;
    }
    devsim_opened_t pkt;
    send("{\"t\":\"UBind\",\"mid\":\"miniApp\",\"ver\":\"1.0.0\",\"devCnt\":" + std::to_string(push_count) + "}", 1);
    if (!wait_for({"UBindok"}, 3000, &pkt)) {
      devsim_print("fleet: the mini app was not bound");
      return false;
    }
    return true;
  }

  // Pushes the paired radio devices ("devListPush" with "pairMod" 1, ten a
  // chunk, each answered "devListPushRes", the last "syncDone"). Prints the
  // chunks, the sum the host confirmed and the time.
  bool push(int count) {
    const auto t0 = clock_type::now();
    int chunks = 0, done_sum = -1;
    devsim_opened_t pkt;
    for (int i = 0; i < count && !g_devsim_stop.load(); i += kChunk) {
      std::string list;
      for (int k = i; k < count && k < i + kChunk; ++k) {
        list += std::string(list.empty() ? "" : ",") + "{\"mac\":\"" + devsim_fleet_fastcon_mac(cfg_, k) +
                "\",\"name\":\"light " + std::to_string(k + 1) + "\",\"roomId\":0,\"mid\":\"70314\",\"hid\":\"\","
                "\"key\":\"" + cfg_.home_key + "\",\"ver\":\"1.0\",\"vender\":\"v\",\"macId\":" +
                std::to_string(cfg_.fastcon_addr + k) + "}";
      }
      const std::string chunk = "{\"t\":\"devListPush\",\"i\":" + std::to_string(i) + ",\"sum\":" +
                                std::to_string(count) + ",\"pairMod\":1,\"devList\":[" + list + "]}";
      // A lost chunk is sent again (the host answers a repeat without storing it).
      bool answered = false;
      for (int attempt = 0; attempt < 3 && !answered; ++attempt) {
        send(chunk, 0);
        answered = wait_for({"devListPushRes", "syncDone"}, 3000, &pkt);
      }
      if (!answered) break;
      ++chunks;
      if (pkt.inner_t == "syncDone") {
        kivo_cjson_ptr o(cJSON_Parse(pkt.inner.c_str()));
        const cJSON* sum = cJSON_GetObjectItemCaseSensitive(o.get(), "sum");
        done_sum = cJSON_IsNumber(sum) ? sum->valueint : -1;
      }
    }
    char line[256];
    std::snprintf(line, sizeof line, "fleet: mini app push: %d devices in %d chunks, syncDone sum %d, %.2f s", count,
                  chunks, done_sum, std::chrono::duration<double>(clock_type::now() - t0).count());
    devsim_print(line);
    return done_sum == count;
  }

  // Pulls the host's list of UDP devices: asks with "syncPersistent" and
  // acknowledges every "devListPush" page until the acknowledged count
  // reaches the sum. Prints pages, devices, repeats and time.
  bool pull() {
    const auto t0 = clock_type::now();
    devsim_opened_t pkt;
    send("{\"t\":\"syncPersistent\",\"oper\":1,\"type\":3}", 0);
    if (!wait_for({"syncPersistentAck"}, 3000, &pkt)) {
      devsim_print("fleet: no syncPersistentAck");
      return false;
    }
    kivo_cjson_ptr ack(cJSON_Parse(pkt.inner.c_str()));
    const cJSON* sum_j = cJSON_GetObjectItemCaseSensitive(ack.get(), "sum");
    const int sum = cJSON_IsNumber(sum_j) ? sum_j->valueint : -1;
    int acknowledged = 0, pages = 0, repeats = 0, devices = 0, last_i = -1;
    std::map<std::string, int> seen;
    while (acknowledged < sum && wait_for({"devListPush"}, 3000, &pkt)) {
      kivo_cjson_ptr page(cJSON_Parse(pkt.inner.c_str()));
      const cJSON* i_j = cJSON_GetObjectItemCaseSensitive(page.get(), "i");
      const cJSON* list = cJSON_GetObjectItemCaseSensitive(page.get(), "devList");
      if (!cJSON_IsNumber(i_j) || !cJSON_IsArray(list)) continue;
      const int i = i_j->valueint, num = cJSON_GetArraySize(list);
      if (i == last_i) {
        ++repeats;
      } else {
        ++pages;
        last_i = i;
        const cJSON* d = nullptr;
        cJSON_ArrayForEach(d, list) {
          const cJSON* mac = cJSON_GetObjectItemCaseSensitive(d, "mac");
          if (cJSON_IsString(mac)) ++seen[mac->valuestring];
        }
        devices += num;
      }
      acknowledged = i + num;
      send("{\"t\":\"devListPushRes\",\"i\":" + std::to_string(i) + ",\"num\":" + std::to_string(num) +
               ",\"sum\":" + std::to_string(sum) + "}",
           0);
    }
    int twice = 0;
    for (const auto& [mac, n] : seen) twice += n > 1 ? 1 : 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "fleet: mini app list: sum %d, %d pages, %d devices (%zu distinct, %d on two pages), %d pages "
                  "repeated, %.2f s",
                  sum, pages, devices, seen.size(), twice, repeats,
                  std::chrono::duration<double>(clock_type::now() - t0).count());
    devsim_print(line);
    return sum >= 0 && acknowledged >= sum && static_cast<int>(seen.size()) == sum && twice == 0;
  }

 private:
  static constexpr int kChunk = 10;

  void send(const std::string& inner, int i) {
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = "miniApp";
    opt.msg_id = ++msg_id_;
    std::string wire, err;
    if (devsim_seal(inner, opt, cfg_.home_key, kDevsimDefaultKey, &wire, &err))
      (void)sendto(fd_.get(), wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&host_), sizeof host_);
  }

  // The next packet whose "t" is one of `ts`, within `ms`; others are passed over.
  bool wait_for(const std::vector<std::string>& ts, int ms, devsim_opened_t* pkt) {
    const auto end = clock_type::now() + std::chrono::milliseconds(ms);
    std::vector<char> buf(65536);
    while (!g_devsim_stop.load()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_type::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = recv(fd_.get(), buf.data(), buf.size() - 1, 0);
      std::string why;
      if (n > 0 && devsim_open(std::string(buf.data(), static_cast<size_t>(n)), {cfg_.home_key}, kDevsimDefaultKey,
                               pkt, &why) &&
          std::find(ts.begin(), ts.end(), pkt->inner_t) != ts.end())
        return true;
    }
    return false;
  }

  const devsim_fleet_cfg_t& cfg_;
  kivo_fd_t fd_;
  sockaddr_in host_{};
  long long msg_id_ = 0;
};

// Goes round the UDP and CAN devices for `ms` milliseconds, one packet every
// PERIOD/N seconds.
void keep_alive(const devsim_fleet_cfg_t& cfg, fleet_t& udp, devsim_fleet_board_t* board, int ms) {
  const size_t n = static_cast<size_t>(cfg.count) + static_cast<size_t>(board ? cfg.bus_count : 0);
  if (n == 0) {
    devsim_sleep_ms(ms);
    return;
  }
  const auto end = clock_type::now() + std::chrono::milliseconds(ms);
  const auto step =
      std::chrono::microseconds(static_cast<long long>(cfg.period_s) * 1000000 / static_cast<long long>(n));
  auto next = clock_type::now();
  size_t i = 0;
  long long round = 0;
  while (!g_devsim_stop.load() && clock_type::now() < end) {
    std::this_thread::sleep_until(next);
    next += step;
    if (i < static_cast<size_t>(cfg.count)) udp.keep_alive(i, round);
    else board->report(static_cast<int>(i - static_cast<size_t>(cfg.count)));
    if (board) board->drain();
    if (++i == n) {
      i = 0;
      ++round;
    }
  }
}

}  // namespace

std::string devsim_fleet_pcts(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))];
  };
  char text[64];
  std::snprintf(text, sizeof text, "p50 %.1f p99 %.1f", pct(0.5), pct(0.99));
  return text;
}

int devsim_fleet_run(const devsim_fleet_cfg_t& cfg) {
  fleet_t fleet(cfg);
  std::string err;
  if (!fleet.start(&err)) {
    devsim_print("fleet: " + err);
    return 1;
  }
  const auto t0 = clock_type::now();
  const int bound = fleet.bind_all();
  fleet.print_bind(bound, std::chrono::duration<double>(clock_type::now() - t0).count());
  std::unique_ptr<devsim_fleet_board_t> board;
  int checked = 0, paired = 0;
  if (cfg.bus_count > 0 || cfg.fastcon_count > 0) {
    board = std::make_unique<devsim_fleet_board_t>(cfg);
    if (!board->start(&err)) {
      devsim_print("fleet: local bus: " + err);
      return 1;
    }
    checked = board->announce_bus();
    paired = board->pair_fastcon();
  }
  const double bind_s = std::chrono::duration<double>(clock_type::now() - t0).count();
  bool app_ok = true;
  if (!cfg.app_bind.empty()) {
    mini_app_t app(cfg);
    app_ok = app.bind(paired) && (paired == 0 || app.push(paired)) && app.pull();
  }
  char line[192];
  std::snprintf(line, sizeof line, "fleet: bound %d of %d in %.1f s (udp %d, bus %d, fastcon %d), keeping them alive",
                bound + checked + paired, cfg.count + cfg.bus_count + cfg.fastcon_count, bind_s, bound, checked,
                paired);
  devsim_print(line);
  if (cfg.stay_s > 0) keep_alive(cfg, fleet, board.get(), cfg.stay_s * 1000);
  fleet.print_sent(board ? board->reports() : 0);
  if (board && cfg.fastcon_count > 0) board->print_relayed();
  return bound == cfg.count && checked == cfg.bus_count && paired == cfg.fastcon_count && app_ok ? 0 : 1;
}
