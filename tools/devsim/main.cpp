// devsim: simulates the host's peers on the LAN and on the cloud broker, to
// watch the host work and to replay conversations with it in tests. This
// file turns the command line into scenario steps; devsim_scenario.cpp runs
// them.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "devsim.h"
#include "runtime/kivo_log.h"

namespace {

constexpr char kUsage[] = R"(usage: devsim ROLE [OPTIONS] [send JSON [--i N]]... [--expect COND]...
       devsim scenario FILE
       devsim listen [--bind IP] [--port P] [--timeout S] [--expect COND]
       devsim seal KEY JSON [--i N] [--cid MAC] [--tcid MAC] [--msgid N]
       devsim fleet [--count N] [--period S] [--report-every K] [--stay S] [--bind IP]
                    [--port P] [--host IP] [--host-port P] [--mid MID] [--mac-prefix HEX6]
                    [--app-bind IP [--home-key KEY]] [--bus N --home MAC] [--fastcon N]
                    [--fastcon-addr A] [--bus-key KEY] [--bus-broker H:P] [--lan-netns NS]
       devsim open KEY PACKET [--default-key KEY]
       devsim station --key RANDOMKEY [--home MAC] [--can] [--485] [--ble] [--light MAC]
                      [--broker H:P] [--timeout S]
       devsim rig [--host IP] [--port P] [--events SOCKET --host-mac MAC]
                  [--expect "net can 485 blue tf"] [--silent] [--timeout S]

ROLE is one of
  udp      a UDP device: listens on --port (5001), sends to --host:--host-port (5000)
  tcp      a TCP device: connects to --host:--host-port (1813)
  miniapp  the phone mini-app over UDP: sender "miniApp", own port, host port 5000
  cloud    a cloud app on --broker (127.0.0.1:1884): publishes on request/HOME[/DEV],
           prints response/#, connect/#, jsonStatus/#
  bus      a board process on --broker (127.0.0.1:1883): publishes on --topic T the JSON as
           the plaintext of a bus payload in a package envelope; prints what the host
           publishes (every topic), opened with --key, --devkey or the default key
  listen   prints what arrives on UDP --port (5001), e.g. the host's scan broadcast

Options
  --host IP          the host (192.0.2.1)        --bind IP        local address
  --port P           local port                  --host-port P    the host's port
  --mac MAC          sender id ("cid")           --mid MID        model id (${mid} in JSON)
  --key KEY          16-character private key; the home key for cloud and miniapp
  --default-key KEY  product default key         --devkey KEY     another key to open answers
  --tcid MAC         envelope target ("")        --name NAME      name shown on each line
  --hb SECONDS       send {"t":"hb"} with i=1 this often (udp, tcp)
  --no-auto          do not answer commands ("res") and status checks ("statusCheckRes")
  --answer A         how commands are answered: ok ("res" 200), code ("res" with "code" 1,
                     a failure) or silent (no answer: the host resends every 2 s, 3 times)
  --broker H:P       cloud broker                --home MAC       home MAC (cloud)
  --dev MAC          cloud: target sub-device; bus: the payload's "sub"
  --cid ID           cloud sender id (cloudApp); bus: "cid" and "mac" (board)
  --topic T          bus: topic of the sends
Actions, run in order
  send JSON          seal JSON in an envelope and send it; ${mac} ${mid} ${key} ${home} ${dev}
                     are replaced by the role's settings
  --i N              key of the send before it: 0 private/home key (default), 1 default key,
                     2 unencrypted inner JSON, plain: the JSON as it stands, no envelope
  --expect COND      wait for a received packet: "hbok" (its "t"), or "t=res r=200 env.i=0"
  --timeout S        time limit of each expect (3); without actions: run time (default: until ^C)
  --wait S           stay S seconds after the actions, printing what arrives
                     (default 1 when the last action is a send, else 0)
fleet plays a home: COUNT (998) UDP devices behind one address, each binding in turn
(UBind, then UBindok or 3 s); with --bus N, N CAN devices the web front end announces
on the local bus (--bus-broker, 127.0.0.1:1883; topics under --home MAC), reported
on-line and reporting their status; with --fastcon N, N radio devices paired by
presses of the pairing key on the bus (the radio simulator holds them waiting, at
addresses from --fastcon-addr, 16) and pushed by the mini app ("devListPush").
--bus-key is the host's random key. With --lan-netns the UDP devices and the mini app
open their sockets in that network namespace (the LAN), the bus connection in the
fleet's own (the board's). At most 998 devices in all (the mini app is the
registry's 999th entry). Then each UDP and CAN device sends one packet per --period
(75) seconds (UDP: a heart-beat or, every --report-every (4) rounds, a status report;
CAN: a status report), for --stay S; commands and status checks are answered. With
--app-bind, a mini app there binds, pushes the radio devices and pulls the host's
list of UDP devices ("syncPersistent" type 3), acknowledging each page. It prints
how many of each kind bound and how fast, the lists pushed and pulled, and what it
sent.
seal prints the envelope devsim would send; open prints "i=N INNER" for a
received packet (KEY opens "i" 0, the default key "i" 1).
Exit status: 0 every expect met, 1 an expect not met or a network failure, 2 usage error.
)";

// Returns 2, the exit status the usage text gives for usage errors, so every caller can return it
// directly. The message goes to standard error and leaves standard output to packet lines.
int usage_error(const std::string& msg) {
  std::cerr << "devsim: " << msg << "\n(devsim --help for usage)\n";
  return 2;
}

// Only raises g_devsim_stop; the running steps are left to notice the flag and end, so output is
// not cut off mid-line by the signal.
void on_signal(int) { g_devsim_stop = true; }

// Splits "t=res r=200" or "t=res,r=200" into conditions; a word without "=" is a "t".
std::vector<devsim_cond_t> parse_conds(const std::string& text) {
  std::string spaced = text;
  for (char& c : spaced)
    if (c == ',') c = ' ';
  std::istringstream in(spaced);
  std::vector<devsim_cond_t> conds;
  for (std::string w; in >> w;) {
    size_t eq = w.find('=');
    if (eq == std::string::npos) conds.emplace_back("t", w);
    else conds.emplace_back(w.substr(0, eq), w.substr(eq + 1));
  }
  return conds;
}

// The whole file is read into memory before parsing. An unreadable file and a parse error both
// exit 2, the latter prefixed with the path; otherwise the runner's result is the exit status.
int run_scenario_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return usage_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<devsim_step_t> steps;
  std::string err;
  if (!devsim_scenario_parse(text.str(), &steps, &err)) return usage_error(path + ": " + err);
  return devsim_scenario_run(steps);
}

// Builds the steps of a role command line.
int run_role_command(const std::vector<std::string>& args) {
  devsim_step_t role;
  role.kind = devsim_step_t::ROLE;
  role.role.kind = args[0];
  std::vector<devsim_step_t> actions;
  int timeout_ms = 3000, wait_ms = -1;
  bool timeout_given = false;
  std::string err;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    // The next word is read as a value before the option is known. It is consumed (++k) only after
    // --no-auto, the one option without a value, has been handled.
    bool has_value = k + 1 < args.size();
    const std::string value = has_value ? args[k + 1] : "";
    if (a == "--no-auto") {
      role.role.auto_answer = false;
      continue;
    }
    // Any word that is neither "send" nor an option starting with "--" is refused, so a JSON text
    // is only accepted directly after "send".
    if (a != "send" && a.rfind("--", 0) != 0) return usage_error("unexpected argument " + a);
    if (!has_value) return usage_error(a + " needs a value");
    ++k;
    if (a == "send") {
      devsim_step_t s;
      s.kind = devsim_step_t::SEND;
      s.json = value;
      actions.push_back(s);
    } else if (a == "--i") {
      // --i changes the key of the most recent send only, so "send A --i 1 send B" seals A with
      // "i" 1 and B with the default.
      if (actions.empty() || actions.back().kind != devsim_step_t::SEND) return usage_error("--i must follow a send");
      int& i = actions.back().i;
      // "none" is accepted as well as "plain"; the single digits 0, 1 and 2 become their number
      // through value[0] - '0'.
      if (value == "plain" || value == "none") i = kDevsimPlain;
      else if (value == "0" || value == "1" || value == "2") i = value[0] - '0';
      else return usage_error("--i must be 0, 1, 2 or plain");
    } else if (a == "--expect") {
      devsim_step_t s;
      s.kind = devsim_step_t::EXPECT;
      s.conds = parse_conds(value);
      if (s.conds.empty()) return usage_error("--expect needs a condition");
      actions.push_back(s);
    } else if (a == "--timeout" || a == "--wait") {
      // devsim_parse_duration returns a negative value for text it cannot read, for example "3"
      // gives 3000 and "500ms" gives 500.
      int ms = devsim_parse_duration(value);
      if (ms < 0) return usage_error(a + " needs a duration such as 3 or 500ms");
      (a == "--timeout" ? timeout_ms : wait_ms) = ms;
      // Records whether --timeout appeared, because that decides the closing stay when the command
      // line has no actions.
      timeout_given |= a == "--timeout";
    } else if (!devsim_role_set(&role.role, a.substr(2), value, &err)) {
      return usage_error(err);
    }
  }
  // The role is checked as a whole only after every option has been read, so options may appear in
  // any order.
  if (!devsim_role_finish(&role.role, &err)) return usage_error(err);
  std::vector<devsim_step_t> steps{role};
  for (auto& s : actions) {
    // The timeout is applied after the loop, so the last --timeout covers every expect, even those
    // written before it.
    if (s.kind == devsim_step_t::EXPECT) s.ms = timeout_ms;
    steps.push_back(s);
  }
  devsim_step_t tail;
  tail.kind = devsim_step_t::STAY;
  // Without actions the run lasts the given timeout, or -1 without one, which the usage text
  // describes as running until ^C.
  if (actions.empty()) tail.ms = timeout_given ? timeout_ms : -1;
  else tail.ms = wait_ms >= 0 ? wait_ms : actions.back().kind == devsim_step_t::SEND ? 1000 : 0;
  steps.push_back(tail);
  return devsim_scenario_run(steps);
}

// "seal" and "open": devsim's wire forms on their own, for checks and debugging.
int run_wire_command(const std::vector<std::string>& args) {
  // args[1] is the key and args[2] the JSON or packet text; options follow in name/value pairs
  // from index 3.
  if (args.size() < 3) return usage_error("usage: devsim " + args[0] + " KEY TEXT [options]");
  std::string err, out;
  devsim_seal_t opt;
  std::string default_key = kDevsimDefaultKey;
  for (size_t k = 3; k < args.size(); k += 2) {
    if (k + 1 >= args.size()) return usage_error(args[k] + " needs a value");
    const std::string& a = args[k];
    const std::string& v = args[k + 1];
    // --i, --cid, --tcid and --msgid are accepted only for seal; for open they fall through to
    // "unknown option".
    if (args[0] == "seal" && a == "--i") {
      if (v == "plain") opt.i = kDevsimPlain;
      else if (v == "0" || v == "1" || v == "2") opt.i = v[0] - '0';
      else return usage_error("--i must be 0, 1, 2 or plain");
    } else if (args[0] == "seal" && a == "--cid") {
      opt.cid = v;
    } else if (args[0] == "seal" && a == "--tcid") {
      opt.tcid = v;
    } else if (args[0] == "seal" && a == "--msgid") {
      // atoll gives 0 for text that is not a number. A negative msgId is left out of the envelope.
      opt.msg_id = std::atoll(v.c_str());
    } else if (a == "--default-key") {
      default_key = v;
    } else {
      return usage_error("unknown option " + a);
    }
  }
  // Checked after the options are read, so a --default-key of the wrong length is caught too.
  if (args[1].size() != 16 || default_key.size() != 16) return usage_error("keys are 16 characters");
  if (args[0] == "seal") {
    // The comma operator prints the error and then returns 1, a failure rather than a usage error.
    if (!devsim_seal(args[2], opt, args[1], default_key, &out, &err)) return std::cerr << "devsim: " << err << "\n", 1;
    std::cout << out << "\n";
    return 0;
  }
  devsim_opened_t pkt;
  // For open, the given KEY is the only private key tried for "i" 0.
  if (!devsim_open(args[2], {args[1]}, default_key, &pkt, &err)) return std::cerr << "devsim: " << err << "\n", 1;
  // A packet without envelope prints "plain INNER"; any other prints "i=N INNER".
  std::cout << (pkt.i == kDevsimPlain ? std::string("plain") : "i=" + std::to_string(pkt.i)) << " " << pkt.inner
            << "\n";
  return 0;
}

// Options come in name/value pairs from index 1; a final option without a value is refused.
int run_fleet_command(const std::vector<std::string>& args) {
  devsim_fleet_cfg_t cfg;
  for (size_t k = 1; k < args.size(); k += 2) {
    const std::string& a = args[k];
    if (k + 1 >= args.size()) return usage_error(a + " needs a value");
    const std::string& v = args[k + 1];
    // The whole value must be a decimal number within [lo, hi]. For example "75s" fails because
    // end stops at 's', and "0" for --period fails the lower bound of 1.
    auto number = [&](int lo, int hi, int* out) {
      char* end = nullptr;
      const long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < lo || n > hi) return false;
      *out = static_cast<int>(n);
      return true;
    };
    bool ok = true;
    // Each count is bounded on its own here; their sum is checked after the loop.
    if (a == "--count") ok = number(0, kDevsimFleetMax, &cfg.count);
    else if (a == "--bus") ok = number(0, kDevsimFleetMax, &cfg.bus_count);
    else if (a == "--fastcon") ok = number(0, kDevsimFleetMax, &cfg.fastcon_count);
    else if (a == "--fastcon-addr") ok = number(1, 255, &cfg.fastcon_addr);
    else if (a == "--home") {
      // Accepts 1 to 32 hex digits in either case. The value is stored before the check, but a bad
      // value ends the command anyway.
      ok = !v.empty() && v.size() <= 32 && v.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
      cfg.home_mac = v;
    } else if (a == "--bus-key") {
      ok = v.size() == 16;
      cfg.bus_key = v;
    } else if (a == "--bus-broker") cfg.bus_broker = v;
    else if (a == "--lan-netns") cfg.lan_netns = v;
    else if (a == "--period") ok = number(1, 3600, &cfg.period_s);
    else if (a == "--report-every") ok = number(0, 1000, &cfg.report_every);
    else if (a == "--stay") ok = number(0, 86400, &cfg.stay_s);
    else if (a == "--port") ok = number(0, 65535, &cfg.port);
    else if (a == "--host-port") ok = number(1, 65535, &cfg.host_port);
    else if (a == "--bind") cfg.bind_ip = v;
    else if (a == "--host") cfg.host = v;
    else if (a == "--mid") cfg.mid = v;
    else if (a == "--app-bind") cfg.app_bind = v;
    else if (a == "--home-key") {
      ok = v.size() == 16;
      cfg.home_key = v;
    }
    else if (a == "--mac-prefix") {
      // Exactly six lowercase hex digits; unlike --home, upper case is refused.
      ok = v.size() == 6 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
      cfg.mac_prefix = v;
    } else return usage_error("unknown fleet option " + a);
    if (!ok) return usage_error("bad value for " + a + ": " + v);
  }
  // The three kinds together must come to at least one device and at most kDevsimFleetMax. The
  // radio check below then limits the last address: with --fastcon-addr 16, up to 240 radio
  // devices pass.
  const int total = cfg.count + cfg.bus_count + cfg.fastcon_count;
  if (total < 1 || total > kDevsimFleetMax)
    return usage_error("the fleet holds 1 to " + std::to_string(kDevsimFleetMax) + " devices in all, not " +
                       std::to_string(total));
  // The radio simulator's devices have one-byte addresses.
  if (cfg.fastcon_addr + cfg.fastcon_count > 256) return usage_error("radio addresses past 255");
  // Both the bus devices and the radio pairing talk on the local bus, so either needs the host's
  // random key.
  if ((cfg.bus_count > 0 || cfg.fastcon_count > 0) && cfg.bus_key.empty())
    return usage_error("--bus and --fastcon need the host's random key (--bus-key)");
  if (cfg.bus_count > 0 && cfg.home_mac.empty()) return usage_error("--bus needs the home MAC (--home)");
  if (cfg.fastcon_count > 0 && cfg.app_bind.empty())
    return usage_error("--fastcon needs the mini app (--app-bind), which registers the paired devices");
  // Every cross-option rule is checked before anything opens a socket.
  return devsim_fleet_run(cfg);
}

}  // namespace

int main(int argc, char** argv) {
  // The codecs' own log lines stay off standard output.
  kivo_log_level_set(KIVO_LOG_NONE);
  // Whatever the codecs log still goes to standard error, keeping standard output for devsim's own
  // lines.
  kivo_log_set_sink([](std::string_view line) { std::cerr << line; });
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // With SIGPIPE ignored, writing to a peer that closed returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  // The program name is dropped, so args[0] is the subcommand or role.
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage_error("missing role");
  if (args[0] == "-h" || args[0] == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (args[0] == "scenario") {
    if (args.size() != 2) return usage_error("usage: devsim scenario FILE");
    return run_scenario_file(args[1]);
  }
  // Fixed subcommand words are tested first; any other first word is handed to run_role_command as
  // a role name.
  if (args[0] == "seal" || args[0] == "open") return run_wire_command(args);
  if (args[0] == "fleet") return run_fleet_command(args);
  if (args[0] == "station") return devsim_station_command(args);
  if (args[0] == "rig") return devsim_rig_command(args);
  return run_role_command(args);
}
