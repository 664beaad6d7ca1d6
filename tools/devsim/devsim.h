// devsim: a simulator of the host's peers (UDP and TCP sub-devices, the phone
// mini-app over UDP, a cloud app on the cloud broker, a board process on the
// local bus). Each simulated peer is
// a role with a receive thread that prints every packet it gets, answers the
// host like a device would, and files the packet in the inbox where scenario
// "expect" steps look for it. Scenarios come from a file or the command line.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devsim_wire.h"
#include "runtime/kivo_fd.h"

// How one simulated peer is set up.
struct devsim_role_cfg_t {
  std::string kind;                 // "udp", "tcp", "miniapp", "cloud", "bus" or "listen"
  std::string name;                 // shown on every line; defaults to the kind
  std::string mac;                  // sender id ("cid"); "miniApp" for the mini-app
  std::string mid;                  // model id, filled into ${mid} of packets
  std::string key;                  // private key ("i" 0); the home key for cloud and mini-app
  std::string default_key = kDevsimDefaultKey;
  std::vector<std::string> extra_keys;  // more private keys tried on received packets
  std::string host = "192.0.2.1";   // the host's address (LAN roles)
  std::string bind_ip;              // local address; empty: any
  int host_port = -1;               // -1: 5000 (UDP roles) or 1813 (tcp)
  int port = -1;                    // local port; -1: 5001 (udp, listen), any (miniapp, tcp)
  std::string tcid;                 // envelope target, empty: whoever receives it
  bool auto_answer = true;          // answer commands and status checks
  bool answer_code = false;         // commands are answered as failed: {"t":"res","r":200,"code":1}
  int hb_seconds = 0;               // send {"t":"hb"} with "i" 1 this often; 0: never
  std::string broker = "127.0.0.1:1884";  // cloud broker
  std::string home;                 // home MAC (cloud topics)
  std::string dev;                  // target device MAC on the cloud; empty: the host
  std::string topic;                // bus: topic of the next send
  bool quiet = false;               // cloud, bus: print nothing, only file what arrives
};

// One packet a role received.
struct devsim_received_t {
  std::string role;
  std::string from;      // address:port or MQTT topic
  devsim_opened_t pkt;
  bool stale = false;    // a retained MQTT message from before we subscribed
  std::chrono::steady_clock::time_point at;  // when it was filed
};

// A condition of an "expect": member `name` of the inner packet equals `value`;
// "env.i", "env.cid" and "env.tcid" look at the envelope instead.
using devsim_cond_t = std::pair<std::string, std::string>;

// Received packets in arrival order. Thread-safe.
class devsim_inbox_t {
 public:
  void push(devsim_received_t r);
  // Waits until a packet of `role` meeting every condition arrives (or was
  // received since the last successful wait for that role); packets of the
  // role received before the matching one are passed over for good.
  bool wait_match(const std::string& role, const std::vector<devsim_cond_t>& conds, int timeout_ms);
  // Takes the next packet of `role` (waiting up to `timeout_ms`); false when
  // none came.
  bool take(const std::string& role, int timeout_ms, devsim_received_t* out);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<devsim_received_t> q_;
};

// One simulated peer.
class devsim_role_t {
 public:
  explicit devsim_role_t(devsim_role_cfg_t cfg, devsim_inbox_t* inbox) : cfg_(std::move(cfg)), inbox_(inbox) {}
  virtual ~devsim_role_t() = default;
  devsim_role_t(const devsim_role_t&) = delete;
  devsim_role_t& operator=(const devsim_role_t&) = delete;
  virtual bool start(std::string* err) = 0;
  // Seals `inner` with "i" `i` (kDevsimPlain: as it stands) and sends it.
  virtual bool send(const std::string& inner, int i, std::string* err) = 0;
  // Bus role: publishes on `topic` as sender `cid` with private key `key`
  // (one board process speaking for many devices). Others cannot.
  virtual bool send_as(const std::string& topic, const std::string& cid, const std::string& key,
                       const std::string& inner, int i, std::string* err) {
    (void)topic, (void)cid, (void)key, (void)inner, (void)i;
    *err = "only the bus role sends as another sender";
    return false;
  }
  virtual void stop() = 0;
  // Topic of the following sends (bus role; others ignore it).
  void set_topic(const std::string& t) { cfg_.topic = t; }
  const devsim_role_cfg_t& cfg() const { return cfg_; }

 protected:
  devsim_role_cfg_t cfg_;
  devsim_inbox_t* inbox_;
};

// A UDP socket bound to bind_ip:port (any address when empty, any port when
// 0), address reuse and broadcast allowed; invalid with `err` on failure.
kivo_fd_t devsim_udp_bind(const std::string& bind_ip, int port, std::string* err);
std::unique_ptr<devsim_role_t> devsim_udp_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox);
std::unique_ptr<devsim_role_t> devsim_tcp_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox);
std::unique_ptr<devsim_role_t> devsim_cloud_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox);

// Shared by the LAN roles: open a received text, print it, answer it when the
// role answers automatically, and file it in the inbox. `answer` sends a reply.
void devsim_lan_received(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox, const std::string& from,
                         const std::string& text,
                         const std::function<void(const std::string& inner, int i)>& answer);
// The device's automatic answer to a packet from the host, if any: a "res"
// for a command, a "statusCheckRes" for a status check.
std::optional<std::pair<std::string, int>> devsim_auto_answer(const devsim_role_cfg_t& cfg,
                                                              const devsim_opened_t& pkt);

// `devsim fleet`: COUNT UDP devices sharing one address, BUS devices of the
// board's CAN service and FASTCON radio devices (see devsim_fleet.cpp).
struct devsim_fleet_cfg_t {
  int count = 998;
  std::string mac_prefix = "f1ee00";  // device MACs: the prefix and 6 hex digits
  std::string mid = "70001";
  std::string host = "192.0.2.1";
  int host_port = 5000;
  std::string bind_ip;
  int port = 5001;
  int period_s = 75;      // each device sends once per period
  int report_every = 4;   // every this many rounds its packet is a status report
  int stay_s = 0;         // keep-alive time after binding
  std::string app_bind;   // when set, a mini app there pulls the device list after binding
  std::string home_key = "HomeKey000000000";
  int bus_count = 0;      // CAN devices announced on the local bus
  int fastcon_count = 0;  // radio devices paired by key presses, then pushed by the mini app
  int fastcon_addr = 16;  // radio address of the first one
  std::string home_mac;   // the host's MAC (bus topics); needed with bus devices
  std::string bus_key;    // the host's random key (bus envelopes); needed with bus or radio devices
  std::string bus_broker = "127.0.0.1:1883";
  // Network namespace (a name under /run/netns or a path) in which the UDP
  // devices and the mini app open their sockets, the LAN seen from the board
  // whose bus the fleet reaches in its own; empty: the fleet's own.
  std::string lan_netns;
};
// The registry holds 999 entries, the mini app's among them.
inline constexpr int kDevsimFleetMax = 998;
// Binds the fleet, keeps it alive, prints a summary. 0 when every device bound.
int devsim_fleet_run(const devsim_fleet_cfg_t& cfg);

// `devsim station` and `devsim rig`: the production line's MQTT test station
// and the test rig of the host's port 9010 (devsim_factory.cpp). 0 when the
// test passed, 1 when not, 2 on a usage error.
int devsim_station_command(const std::vector<std::string>& args);
int devsim_rig_command(const std::vector<std::string>& args);

// Lines on standard output, never interleaved between threads.
void devsim_print(const std::string& line);
// Set by SIGINT/SIGTERM: every wait ends early and the roles stop.
extern std::atomic<bool> g_devsim_stop;
// Sleeps up to `ms`, ending early when a stop is asked for.
void devsim_sleep_ms(int ms);

// One step of a scenario.
struct devsim_step_t {
  enum kind_t { ROLE, USE, SEND, EXPECT, SLEEP, STAY } kind = SLEEP;
  int line = 0;                     // line in the scenario file, 0 on the command line
  devsim_role_cfg_t role;           // ROLE
  std::string name;                 // USE
  std::string json;                 // SEND
  std::string topic;                // SEND (bus role): topic, empty: the role's
  int i = 0;                        // SEND
  std::vector<devsim_cond_t> conds; // EXPECT
  int ms = 0;                       // EXPECT (within), SLEEP; STAY: -1 forever
};

// Parses a scenario text. False with `err` ("line N: ...") on a usage error.
bool devsim_scenario_parse(const std::string& text, std::vector<devsim_step_t>* steps, std::string* err);
// Parses "3s", "500ms", "2m", "1.5" (seconds) into milliseconds; -1 when malformed.
int devsim_parse_duration(const std::string& text);
// Fills a role setting "name=value" into `cfg`. False with `err` when unknown or malformed.
bool devsim_role_set(devsim_role_cfg_t* cfg, const std::string& name, const std::string& value, std::string* err);
// Checks a role's settings and fills the defaults of its kind. False with `err`.
bool devsim_role_finish(devsim_role_cfg_t* cfg, std::string* err);
// Runs the steps. 0 when every expect was met, 1 otherwise or when a role
// could not start or a send failed, 2 when a step is unusable (unknown role).
int devsim_scenario_run(const std::vector<devsim_step_t>& steps);
