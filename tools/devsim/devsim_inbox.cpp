// devsim's shared plumbing: serialized printing, the stop flag, the inbox
// that "expect" steps wait on, and what a simulated LAN device does with a
// packet from the host (print it, answer it, file it).
#include <cjson/cJSON.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "devsim.h"
#include "runtime/kivo_raii.h"

// Checked by the sleep, wait and receive loops in devsim; once it is true they return within about
// 100 to 200 ms instead of running out their time.
std::atomic<bool> g_devsim_stop{false};

namespace {
// Serializes devsim_print, so lines from the script thread and from each role's receive thread
// never interleave.
std::mutex g_print_mu;
}

// Writes the line and a newline under the lock and flushes at once, so output piped to another
// program appears line by line as events happen.
void devsim_print(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_print_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Sleeps in slices of at most 100 ms and checks the stop flag before each one, so a long sleep
// ends soon after stop is set; 250 ms runs as 100, 100 and 50. Zero or a negative ms returns at
// once.
void devsim_sleep_ms(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_devsim_stop.load() && std::chrono::steady_clock::now() < end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
  }
}

// Stamps the arrival time, appends under the lock, and wakes every waiter only after releasing it;
// each waiter filters by role itself.
void devsim_inbox_t::push(devsim_received_t r) {
  r.at = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mu_);
    q_.push_back(std::move(r));
    // The cap applies across all roles: the oldest entry is dropped whatever role it belongs to.
    if (q_.size() > 10000) q_.pop_front();  // a chatty host cannot grow us without bound
  }
  cv_.notify_all();
}

namespace {

// True when a packet meets every condition, so an empty list matches any packet that is not stale.
// env.i is compared as "plain" or as the decimal number, env.cid and env.tcid are compared with
// the envelope fields, and any other name is a dotted path into the inner JSON. For example,
// "env.i=1 t=hbok" needs an i=1 envelope whose inner t is hbok.
bool matches(const devsim_received_t& r, const std::vector<devsim_cond_t>& conds) {
  if (r.stale) return false;
  for (const auto& [name, value] : conds) {
    if (name == "env.i") {
      std::string i = r.pkt.i == kDevsimPlain ? "plain" : std::to_string(r.pkt.i);
      if (i != value) return false;
    } else if (name == "env.cid") {
      if (r.pkt.cid != value) return false;
    } else if (name == "env.tcid") {
      if (r.pkt.tcid != value) return false;
    } else if (!devsim_json_member_is(r.pkt.inner, name, value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Scans the role's packets oldest first. Each packet it checks is removed whether or not it
// matches, so an expect also discards the earlier packets it passed over, while other roles'
// packets stay queued. Returns false at the deadline or on stop.
bool devsim_inbox_t::wait_match(const std::string& role, const std::vector<devsim_cond_t>& conds, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (auto it = q_.begin(); it != q_.end();) {
      if (it->role != role) {
        ++it;
        continue;
      }
      bool hit = matches(*it, conds);
      it = q_.erase(it);
      if (hit) return true;
    }
    if (g_devsim_stop.load() || std::chrono::steady_clock::now() >= deadline) return false;
    // Wakes on every push, or at least every 100 ms, so the stop flag is seen even with no
    // traffic; the next pass rescans the whole queue.
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
}

// Moves out the oldest packet for the role with no condition, waiting the same way wait_match
// does; packets of other roles are left in place.
bool devsim_inbox_t::take(const std::string& role, int timeout_ms, devsim_received_t* out) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (it->role != role) continue;
      *out = std::move(*it);
      q_.erase(it);
      return true;
    }
    if (g_devsim_stop.load() || std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  }
}

// Chooses the reply a udp or tcp device gives on its own: a res for cmd, binCmd, jsonCmd and reset
// (with code 1 when answer=code), or a statusCheckRes carrying the role's mac. Returns the inner
// JSON and the i to seal it with, or nothing for other types, other role kinds, or when
// auto-answer is off.
std::optional<std::pair<std::string, int>> devsim_auto_answer(const devsim_role_cfg_t& cfg,
                                                              const devsim_opened_t& pkt) {
  if (!cfg.auto_answer || (cfg.kind != "udp" && cfg.kind != "tcp")) return std::nullopt;
  const std::string& t = pkt.inner_t;
  // Answers go with the device's private key, as the host's "res" and
  // "statusCheckRes" handlers accept nothing else.
  if (t == "cmd" || t == "binCmd" || t == "jsonCmd" || t == "reset")
    return std::make_pair(std::string(cfg.answer_code ? R"({"t":"res","r":200,"code":1})" : R"({"t":"res","r":200})"), 0);
  // If cJSON fails to build the statusCheckRes, no answer is sent rather than a partial one.
  if (t == "statusCheck") {
    kivo_cjson_ptr o(cJSON_CreateObject());
    if (!o || !cJSON_AddStringToObject(o.get(), "t", "statusCheckRes") ||
        !cJSON_AddStringToObject(o.get(), "mac", cfg.mac.c_str()))
      return std::nullopt;
    kivo_cjson_text text(cJSON_PrintUnformatted(o.get()));
    if (!text) return std::nullopt;
    return std::make_pair(std::string(text.get()), 0);
  }
  return std::nullopt;
}

void devsim_lan_received(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox, const std::string& from,
                         const std::string& text,
                         const std::function<void(const std::string& inner, int i)>& answer) {
  // Private keys to try on an i=0 envelope, in this order: key= first, then each devkey or
  // extra-key. An empty key= is left out.
  std::vector<std::string> keys;
  if (!cfg.key.empty()) keys.push_back(cfg.key);
  keys.insert(keys.end(), cfg.extra_keys.begin(), cfg.extra_keys.end());
  devsim_received_t r;
  r.role = cfg.name;
  r.from = from;
  std::string err;
  // A packet that cannot be opened is printed with its reason and is neither filed nor answered.
  if (!devsim_open(text, keys, cfg.default_key, &r.pkt, &err)) {
    devsim_print("[" + cfg.name + "] <- " + from + " cannot open (" + err + "): " + text);
    return;
  }
  std::string i = r.pkt.i == kDevsimPlain ? "plain" : "i=" + std::to_string(r.pkt.i);
  devsim_print("[" + cfg.name + "] <- " + from + " " + i + " " + r.pkt.inner);
  // The reply is worked out before r is moved into the inbox, because it reads r.pkt; the packet
  // is filed before the answer goes out.
  auto reply = devsim_auto_answer(cfg, r.pkt);
  inbox->push(std::move(r));
  if (reply) answer(reply->first, reply->second);
}
