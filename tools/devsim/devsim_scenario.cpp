// devsim scenarios: a small line language to replay a conversation with the
// host, and the runner shared with the command line.
//
//   # comment
//   role udp name=ac mac=a1b2c3d4e5f6 mid=70001 key=0123456789abcdef
//   send i=1 {"t":"hb","cid":"${mac}"}
//   expect t=hbok within=3s
//   sleep 1s
//   use ac
//   stay
//
// ${NAME} and ${NAME:-default} take values from the environment when the file
// is read; ${mac}, ${mid}, ${key}, ${home} and ${dev} in a "send" are the
// current role's settings.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>

#include "devsim.h"

namespace {

// These names in a "send" line are resolved from the current role's settings at run time; at read
// time they are left exactly as written.
const char* const kRoleVars[] = {"mac", "mid", "key", "home", "dev"};

bool is_role_var(const std::string& n) {
  for (const char* v : kRoleVars)
    if (n == v) return true;
  return false;
}

// Replaces ${NAME} / ${NAME:-default}: with `lookup` when it knows NAME,
// leaving it untouched when `keep` says so. False with `err` for an unknown
// name or an unterminated reference.
template <typename Lookup, typename Keep>
bool expand(const std::string& in, Lookup lookup, Keep keep, std::string* out, std::string* err) {
  out->clear();
  for (size_t k = 0; k < in.size();) {
    if (in.compare(k, 2, "${") != 0) {
      out->push_back(in[k++]);
      continue;
    }
    // A reference runs to the first '}' after "${", so a default cannot contain '}'. With PORT
    // unset, "${PORT:-5000}" gives 5000; without a ":-" part, an unset name is an error.
    size_t end = in.find('}', k);
    if (end == std::string::npos) {
      *err = "unterminated ${";
      return false;
    }
    std::string ref = in.substr(k + 2, end - k - 2);
    std::string name = ref, def;
    bool has_def = false;
    if (size_t d = ref.find(":-"); d != std::string::npos) {
      name = ref.substr(0, d);
      def = ref.substr(d + 2);
      has_def = true;
    }
    std::string value;
    // A kept name is copied back verbatim, braces and default included, so a later pass can expand
    // it.
    if (keep(name)) {
      value = in.substr(k, end - k + 1);
    } else if (!lookup(name, &value)) {
      if (!has_def) {
        *err = "${" + name + "} is not set";
        return false;
      }
      value = def;
    }
    out->append(value);
    k = end + 1;
  }
  return true;
}

// A variable set to an empty string counts as set, so ${NAME:-x} then yields an empty value, not
// x.
bool env_lookup(const std::string& name, std::string* value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return false;
  *value = v;
  return true;
}

// The whole string must be a base-10 number within lo..hi; empty text or trailing characters fail,
// while strtol still accepts leading white space and a sign.
bool parse_int(const std::string& s, int lo, int hi, int* out) {
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || *end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

// "i=N" of a send: 0, 1, 2 or "plain".
bool parse_i(const std::string& v, int* i) {
  // "none" is a second spelling of plain.
  if (v == "plain" || v == "none") {
    *i = kDevsimPlain;
    return true;
  }
  return parse_int(v, 0, 2, i);
}

// Splits the line into a verb and white-space separated words and fills one step. On failure it
// sets err and returns false, and the step may be partly filled.
bool parse_line(const std::string& line, devsim_step_t* step, std::string* err) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (verb == "role") {
    if (words.empty()) return *err = "role needs a kind (udp, tcp, miniapp, cloud, bus, listen)", false;
    step->kind = devsim_step_t::ROLE;
    step->role.kind = words[0];
    // Each setting after the kind is split at its first '=', so a value may itself contain '='.
    for (size_t k = 1; k < words.size(); ++k) {
      size_t eq = words[k].find('=');
      if (eq == std::string::npos) return *err = "role setting without '=': " + words[k], false;
      if (!devsim_role_set(&step->role, words[k].substr(0, eq), words[k].substr(eq + 1), err)) return false;
    }
    // Defaults and cross-checks run only after every setting is in, so the order of settings on
    // the line does not matter.
    return devsim_role_finish(&step->role, err);
  }
  if (verb == "use") {
    if (words.size() != 1) return *err = "use needs one role name", false;
    step->kind = devsim_step_t::USE;
    step->name = words[0];
    return true;
  }
  if (verb == "send") {
    step->kind = devsim_step_t::SEND;
    // The JSON runs from the first '{' to the end of the line and is kept as unparsed text until
    // send time.
    size_t brace = line.find('{');
    if (brace == std::string::npos) return *err = "send needs a JSON object", false;
    // The options lie between the four-letter verb and the brace. This needs the line to start
    // with "send", which holds because the caller strips leading white space.
    std::istringstream opts(line.substr(4, brace - 4));
    for (std::string w; opts >> w;) {
      if (w.rfind("topic=", 0) == 0) {
        step->topic = w.substr(6);
        continue;
      }
      if (w.rfind("i=", 0) != 0 || !parse_i(w.substr(2), &step->i))
        return *err = "send takes only i=0|1|2|plain and topic=T before the JSON, got " + w, false;
    }
    step->json = line.substr(brace);
    return true;
  }
  if (verb == "expect") {
    step->kind = devsim_step_t::EXPECT;
    // The default wait is 3 s. A bare word is a t= condition, within= sets the wait, and any other
    // name=value is a condition. For example, "expect hbok within=2s env.i=1" gives t=hbok and
    // env.i=1 with a 2000 ms wait.
    step->ms = 3000;
    for (const auto& w : words) {
      size_t eq = w.find('=');
      if (eq == std::string::npos) {
        step->conds.emplace_back("t", w);
      } else if (w.compare(0, eq, "within") == 0) {
        if ((step->ms = devsim_parse_duration(w.substr(eq + 1))) < 0) return *err = "bad duration " + w, false;
      } else {
        step->conds.emplace_back(w.substr(0, eq), w.substr(eq + 1));
      }
    }
    if (step->conds.empty()) return *err = "expect needs a condition such as t=hbok", false;
    return true;
  }
  if (verb == "sleep" || verb == "stay") {
    step->kind = verb == "sleep" ? devsim_step_t::SLEEP : devsim_step_t::STAY;
    // A bare stay gets ms -1, which the runner treats as waiting until stop.
    if (verb == "stay" && words.empty()) {
      step->ms = -1;
      return true;
    }
    if (words.size() != 1 || (step->ms = devsim_parse_duration(words[0])) < 0)
      return *err = verb + " needs one duration such as 1s or 500ms", false;
    return true;
  }
  return *err = "unknown command '" + verb + "' (role, use, send, expect, sleep, stay)", false;
}

}  // namespace

// Milliseconds from a number with an optional ms, s, m or h suffix; a bare number means seconds.
// "1.5m" gives 90000 and "2h" gives 7200000. Returns -1 for empty, malformed, negative or
// non-finite input or for anything over 24 hours; fractions of a millisecond are truncated.
int devsim_parse_duration(const std::string& text) {
  double scale = 1000;
  std::string num = text;
  // The "ms" test comes first so "500ms" is not read as minutes. The size > 2 check sends plain
  // "ms" to the 's' branch, where the number "m" fails.
  if (text.size() > 2 && text.compare(text.size() - 2, 2, "ms") == 0) {
    scale = 1;
    num = text.substr(0, text.size() - 2);
  } else if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    scale = text.back() == 's' ? 1000 : text.back() == 'm' ? 60000 : 3600000;
    num = text.substr(0, text.size() - 1);
  }
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  if (num.empty() || *end != '\0' || !std::isfinite(v) || v < 0 || v * scale > 24.0 * 3600000) return -1;
  return static_cast<int>(v * scale);
}

// Applies one name=value role setting. A repeated setting overwrites, except devkey and extra-key,
// which accumulate. Keys must be exactly 16 characters and ports 0 to 65535.
bool devsim_role_set(devsim_role_cfg_t* cfg, const std::string& name, const std::string& v, std::string* err) {
  auto need_key = [&](const std::string& key) {
    if (key.size() == 16) return true;
    *err = name + " must be 16 characters, got " + std::to_string(key.size());
    return false;
  };
  auto port = [&](int* out) {
    if (parse_int(v, 0, 65535, out)) return true;
    *err = name + " must be a port number, got " + v;
    return false;
  };
  if (name == "name") cfg->name = v;
  else if (name == "mac" || name == "cid") cfg->mac = v;
  else if (name == "mid") cfg->mid = v;
  else if (name == "key") return need_key(v) && (cfg->key = v, true);
  else if (name == "default-key") return need_key(v) && (cfg->default_key = v, true);
  else if (name == "devkey" || name == "extra-key") return need_key(v) && (cfg->extra_keys.push_back(v), true);
  else if (name == "host") cfg->host = v;
  else if (name == "bind") cfg->bind_ip = v;
  else if (name == "port") return port(&cfg->port);
  else if (name == "host-port") return port(&cfg->host_port);
  else if (name == "tcid") cfg->tcid = v;
  else if (name == "broker") cfg->broker = v;
  else if (name == "home") cfg->home = v;
  else if (name == "dev") cfg->dev = v;
  else if (name == "topic") cfg->topic = v;
  else if (name == "auto") {
    if (v != "0" && v != "1" && v != "on" && v != "off") return *err = "auto must be on or off", false;
    cfg->auto_answer = v == "1" || v == "on";
  } else if (name == "answer") {
    // answer=silent turns auto-answer off, and ok or code turn it on, so whichever of auto= and
    // answer= comes last decides.
    if (v != "ok" && v != "code" && v != "silent") return *err = "answer must be ok, code or silent", false;
    cfg->auto_answer = v != "silent";
    cfg->answer_code = v == "code";
  } else if (name == "hb") {
    // hb is kept in whole seconds, so "1500ms" gives 1 and "90s" gives 90. Anything under 1 s or
    // unparsable is refused.
    int ms = devsim_parse_duration(v);
    if (ms < 1000) return *err = "hb must be a period of at least 1s, got " + v, false;
    cfg->hb_seconds = ms / 1000;
  } else {
    *err = "unknown role setting " + name;
    return false;
  }
  return true;
}

// Fills per-kind defaults and then validates the role. It runs once per role line, after all its
// settings.
bool devsim_role_finish(devsim_role_cfg_t* cfg, std::string* err) {
  const std::string& k = cfg->kind;
  if (k != "udp" && k != "tcp" && k != "miniapp" && k != "cloud" && k != "bus" && k != "listen")
    return *err = "unknown role kind '" + k + "' (udp, tcp, miniapp, cloud, bus, listen)", false;
  if (k == "bus" && cfg->broker == "127.0.0.1:1884") cfg->broker = "127.0.0.1:1883";
  if (k == "bus" && cfg->mac.empty()) cfg->mac = "board";
  if (k == "bus" && cfg->key.empty()) cfg->key = cfg->default_key;
  // The name defaults to the kind, so two unnamed udp roles both become "udp" and the runner
  // rejects the second.
  if (cfg->name.empty()) cfg->name = k;
  if (k == "miniapp" && cfg->mac.empty()) cfg->mac = "miniApp";
  if (k == "cloud" && cfg->mac.empty()) cfg->mac = "cloudApp";
  // A negative port or host-port counts as unset. host-port becomes 1813 for tcp and 5000
  // otherwise; the local port becomes 5001 for udp and listen, and 0 (any free port) for other
  // kinds.
  if (cfg->host_port < 0) cfg->host_port = k == "tcp" ? 1813 : 5000;
  if (cfg->port < 0) cfg->port = (k == "udp" || k == "listen") ? 5001 : 0;
  // miniapp and listen roles never auto-answer, even with auto=on or answer=ok.
  if (k == "miniapp" || k == "listen") cfg->auto_answer = false;
  // Checks run after the defaults, so only udp and tcp roles must supply mac= themselves.
  if ((k == "udp" || k == "tcp") && cfg->mac.empty()) return *err = k + " role needs mac=", false;
  if (k == "cloud" && (cfg->home.empty() || cfg->key.empty()))
    return *err = "cloud role needs home= (home MAC) and key= (home key)", false;
  if (cfg->hb_seconds > 0 && k != "udp" && k != "tcp") return *err = "hb= is for udp and tcp roles", false;
  return true;
}

// Appends one step per command. Every line counts toward the line number, blank and comment lines
// too, so step.line and messages point into the file. Parsing stops at the first bad line with
// "line N: reason".
bool devsim_scenario_parse(const std::string& text, std::vector<devsim_step_t>* steps, std::string* err) {
  std::istringstream in(text);
  int n = 0;
  for (std::string raw; std::getline(in, raw);) {
    ++n;
    size_t first = raw.find_first_not_of(" \t\r");
    if (first == std::string::npos || raw[first] == '#') continue;
    std::string line;
    std::string why;
    // Environment references expand before parsing, so a variable can supply words or a whole
    // command; role variables stay as written until send time.
    if (!expand(raw.substr(first), env_lookup, is_role_var, &line, &why)) {
      *err = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    devsim_step_t step;
    step.line = n;
    if (!parse_line(line, &step, &why)) {
      *err = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

namespace {

std::string where(const devsim_step_t& s) { return s.line ? "line " + std::to_string(s.line) + ": " : ""; }

std::string cond_text(const std::vector<devsim_cond_t>& conds) {
  std::string t;
  for (const auto& [n, v] : conds) t += (t.empty() ? "" : " ") + n + "=" + v;
  return t;
}

}  // namespace

// Runs the steps in order with one inbox shared by all roles; send and expect act on cur, the last
// role started or chosen by use. A duplicate or unknown role, or no role yet, stops with 2; a role
// failing to start stops with 1; a failed send sets 1 but the run continues. Every started role is
// stopped at the end.
int devsim_scenario_run(const std::vector<devsim_step_t>& steps) {
  devsim_inbox_t inbox;
  std::map<std::string, std::unique_ptr<devsim_role_t>> roles;
  devsim_role_t* cur = nullptr;
  int expects = 0, met = 0, rc = 0;
  for (const auto& s : steps) {
    // The stop flag is checked between steps; a wait already in progress ends through its own
    // check.
    if (g_devsim_stop.load()) break;
    if (s.kind == devsim_step_t::ROLE) {
      if (roles.count(s.role.name)) {
        devsim_print(where(s) + "a role named " + s.role.name + " exists already");
        rc = 2;
        break;
      }
      // cloud and bus use one implementation and tcp its own; every other kind (udp, miniapp,
      // listen) uses the UDP one.
      auto r = s.role.kind == "cloud" || s.role.kind == "bus" ? devsim_cloud_role(s.role, &inbox)
               : s.role.kind == "tcp" ? devsim_tcp_role(s.role, &inbox)
                                      : devsim_udp_role(s.role, &inbox);
      std::string err;
      // A role that fails to start is dropped and never becomes current.
      if (!r->start(&err)) {
        devsim_print(where(s) + "role " + s.role.name + " cannot start: " + err);
        rc = 1;
        break;
      }
      cur = r.get();
      roles[s.role.name] = std::move(r);
    } else if (s.kind == devsim_step_t::USE) {
      auto it = roles.find(s.name);
      if (it == roles.end()) {
        devsim_print(where(s) + "no role named " + s.name);
        rc = 2;
        break;
      }
      cur = it->second.get();
    } else if (s.kind == devsim_step_t::SEND || s.kind == devsim_step_t::EXPECT) {
      if (!cur) {
        devsim_print(where(s) + "no role yet: start one with 'role'");
        rc = 2;
        break;
      }
      if (s.kind == devsim_step_t::SEND) {
        const devsim_role_cfg_t& c = cur->cfg();
        // Role variables come from the current role, and an empty setting counts as unset. So
        // ${home} fails for a role without home= unless written as ${home:-x}.
        auto lookup = [&](const std::string& n, std::string* v) {
          *v = n == "mac" ? c.mac : n == "mid" ? c.mid : n == "key" ? c.key : n == "home" ? c.home : c.dev;
          return !v->empty();
        };
        if (!s.topic.empty()) cur->set_topic(s.topic);
        std::string json, err;
        // Names other than role variables were already expanded at read time, so this pass leaves
        // any remaining ${...} as plain text.
        if (!expand(s.json, lookup, [](const std::string& n) { return !is_role_var(n); }, &json, &err) ||
            !cur->send(json, s.i, &err)) {
          devsim_print(where(s) + "send failed: " + err);
          rc = 1;
        }
      } else {
        ++expects;
        auto t0 = std::chrono::steady_clock::now();
        // Only packets filed under the current role's name can meet the expect.
        bool ok = inbox.wait_match(cur->cfg().name, s.conds, s.ms);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        met += ok;
        devsim_print(where(s) + "expect " + cond_text(s.conds) + " [" + cur->cfg().name + "]: " +
                     (ok ? "met after " + std::to_string(ms.count()) + " ms"
                         : "NOT met within " + std::to_string(s.ms) + " ms"));
      }
    } else if (s.kind == devsim_step_t::SLEEP || (s.kind == devsim_step_t::STAY && s.ms >= 0)) {
      // sleep and a timed stay wait the given time; a bare stay (ms -1) takes the branch below and
      // polls the stop flag once a second.
      devsim_sleep_ms(s.ms);
    } else {
      while (!g_devsim_stop.load()) devsim_sleep_ms(1000);
    }
  }
  // Roles are stopped in name order, the map's order.
  for (auto& [name, r] : roles) r->stop();
  if (expects) devsim_print("devsim: " + std::to_string(met) + " of " + std::to_string(expects) + " expects met");
  if (rc) return rc;
  // A script or start error decides the code. Otherwise the result is 0 only when every expect
  // that ran was met, so 2 met of 3 gives 1. Expects after a break are never counted.
  return met == expects ? 0 : 1;
}
