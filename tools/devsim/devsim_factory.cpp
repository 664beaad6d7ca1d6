// devsim station and devsim rig: the production line's test equipment.
//
// station: the MQTT test station on the local broker. It asks for the
// factory mode ("Factory/request"), starts a test ("Factory/event"
// {"t":"start"} sealed with the host's random key), answers the host's relay
// commands "on" on "Factory/cmd/can" and "Factory/cmd/485" with a message on
// "Factory/can" and "Factory/485-1" when told to (--can, --485), sends a
// light control on "/jsonRequest/HOME/LIGHT" once the first record shows the
// test runs (--ble), prints every result
// record the host publishes on "Factory/data" and ends the test ({"t":"end"})
// once the record holds NET, CAN, RS485-1 and BLE (or the time is up).
//
// rig: the test rig on the host's TCP port 9010 in factory mode. It sends
// {"t":"start"} sealed with the product default key (the Base64 text alone),
// prints each status the host sends ("status net 1"), and, with --events,
// plays the board's field-bus services and radio service on the event broker
// socket: once a second, until the host reported them, a "can/status" and a
// "485/status" event and a "/fastcon/pair" success for the host's MAC. It
// sends {"t":"stop"} once every status it waits for came (--expect, default
// "net can 485 blue tf"), or, with --silent, sends nothing and prints what
// comes until the host closes the link.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <sstream>

#include <cjson/cJSON.h>

#include "devsim.h"
#include "platform/kivo_paths.h"
#include "runtime/codec/kivo_base64.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct station_cfg_t {
  std::string broker = "127.0.0.1:1883";
  std::string key;   // the host's random key
  std::string home;  // the home MAC (the light control's topic)
  std::string light = "0000bbbb00000001";
  bool can = false, rs485 = false, ble = false;
  int timeout_s = 120;
};

// The plaintext of a bus payload, or null.
cJSON* payload_plaintext(cJSON* payload) { return cJSON_GetObjectItemCaseSensitive(payload, "plaintext"); }

bool has_all(const cJSON* data) {
  for (const char* k : {"NET", "CAN", "RS485-1", "BLE"})
    if (!cJSON_GetObjectItemCaseSensitive(data, k)) return false;
  return true;
}

int run_station(const station_cfg_t& sc) {
  devsim_inbox_t inbox;
  devsim_role_cfg_t cfg;
  cfg.kind = "bus";
  cfg.name = "station";
  cfg.mac = "station";
  cfg.mid = "1";
  cfg.key = sc.key;
  cfg.broker = sc.broker;
  std::string err;
  if (!devsim_role_finish(&cfg, &err)) return devsim_print("station: " + err), 2;
  auto role = devsim_cloud_role(cfg, &inbox);
  if (!role->start(&err)) return devsim_print("station: " + err), 1;
  auto send = [&](const std::string& topic, const std::string& json, int i) {
    std::string e;
    if (!role->send_as(topic, cfg.mac, cfg.key, json, i, &e)) devsim_print("station: " + e);
  };
  send("Factory/request", "{}", kDevsimPlain);
  send("Factory/event", R"({"t":"start"})", 0);
  const auto end = clock_type::now() + std::chrono::seconds(sc.timeout_s);
  std::string last;
  bool complete = false, light_sent = false;
  while (!complete && !g_devsim_stop.load() && clock_type::now() < end) {
    devsim_received_t r;
    if (!inbox.take(cfg.name, 500, &r)) continue;
    cJSON* payload = cJSON_Parse(r.pkt.inner.c_str());
    cJSON* plain = payload_plaintext(payload);
    const cJSON* t = cJSON_GetObjectItemCaseSensitive(plain, "t");
    const bool on = cJSON_IsString(t) && strcmp(t->valuestring, "on") == 0;
    if (r.from == "Factory/cmd/can" && on && sc.can) send("Factory/can", R"({"t":"on"})", 0);
    if (r.from == "Factory/cmd/485" && on && sc.rs485) send("Factory/485-1", R"({"t":"on"})", 0);
    if (r.from == "Factory/data" && sc.ble && !light_sent) {
      // The first record says the test runs (the host listens for the light
      // control from then on): the station switches a light.
      light_sent = true;
      send("/jsonRequest/" + sc.home + "/" + sc.light, R"({"t":"cmd","opt":["Pow"],"p":[1]})", kDevsimPlain);
    }
    if (r.from == "Factory/data") {
      const cJSON* data = cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(plain, "data"), 0);
      char* text = data ? cJSON_PrintUnformatted(data) : nullptr;
      if (text) {
        last = text;
        devsim_print("station: record " + last);
        cJSON_free(text);
      }
      complete = has_all(data);
    }
    cJSON_Delete(payload);
  }
  send("Factory/event", R"({"t":"end"})", 0);
  devsim_print(std::string("station: ") + (complete ? "result " : "incomplete result ") + last);
  role->stop();
  return complete ? 0 : 1;
}

// ---- the rig ----------------------------------------------------------------------

struct rig_cfg_t {
  std::string host = "192.0.2.1";
  int port = 9010;
  std::string events;    // event broker socket; empty: no events
  std::string host_mac;  // for the pairing event
  std::set<std::string> expect = {"net", "can", "485", "blue", "tf"};
  bool silent = false;
  int timeout_s = 60;
};

std::string seal_default(const std::string& json) {
  std::string wire;
  if (!devsim_encrypt(kDevsimDefaultKey, json, &wire)) return "";
  return wire;
}

// Takes the next message off the front of `pending`: the shortest prefix that
// opens into a JSON object (the host sends no framing).
bool take_message(std::string* pending, std::string* json) {
  for (size_t len = 4; len <= pending->size(); len += 4) {
    std::string text;
    if (!devsim_decrypt(kDevsimDefaultKey, pending->substr(0, len), &text)) continue;
    cJSON* o = cJSON_Parse(text.c_str());
    const bool object = cJSON_IsObject(o);
    cJSON_Delete(o);
    if (!object) continue;
    pending->erase(0, len);
    *json = text;
    return true;
  }
  return false;
}

void broker_publish(const std::string& path, const std::string& topic, const std::string& payload) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  const std::string req = R"({"type":0,"topic":")" + topic + R"(","payload":)" + payload +
                          R"(,"source":"rig","cmd":"data","retain":false})";
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    devsim_print("rig: event on " + topic + " not published");
  if (fd >= 0) close(fd);
}

// One round of the board's events for what the host has not reported yet.
void play_events(const rig_cfg_t& rc, const std::set<std::string>& seen) {
  if (!seen.count("can")) broker_publish(rc.events, "can/status", R"({"mac":"can","sub":"","mid":"1","plaintext":{}})");
  if (!seen.count("485")) broker_publish(rc.events, "485/status", R"({"mac":"485","sub":"","mid":"1","plaintext":{}})");
  if (!seen.count("blue")) {
    std::string body = R"({"Mac":")" + rc.host_mac + R"(","plaintext":{"opt":["pair"],"p":["success"]}})";
    std::vector<char> b64(body.size() * 2 + 8);
    Base64Encode(body.data(), b64.data(), static_cast<int>(body.size()));
    broker_publish(rc.events, "/fastcon/pair", "\"" + std::string(b64.data()) + "\"");
  }
}

int run_rig(const rig_cfg_t& rc) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(rc.port));
  if (inet_pton(AF_INET, rc.host.c_str(), &a.sin_addr) != 1) return devsim_print("rig: bad --host"), 2;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    devsim_print("rig: cannot connect to " + rc.host + ":" + std::to_string(rc.port));
    if (fd >= 0) close(fd);
    return 1;
  }
  devsim_print("rig: linked to " + rc.host + ":" + std::to_string(rc.port));
  auto say = [&](const char* t) {
    const std::string wire = seal_default(std::string(R"({"t":")") + t + "\"}");
    if (write(fd, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) devsim_print("rig: send failed");
    else devsim_print(std::string("rig: -> ") + t);
  };
  if (!rc.silent) say("start");
  std::set<std::string> seen;
  std::string pending;
  bool closed = false;
  auto next_events = clock_type::now();
  const auto end = clock_type::now() + std::chrono::seconds(rc.timeout_s);
  while (!g_devsim_stop.load() && clock_type::now() < end) {
    if (!rc.silent) {
      bool all = true;
      for (const auto& e : rc.expect) all = all && seen.count(e);
      if (all) break;
    }
    if (!rc.events.empty() && seen.count("net") && clock_type::now() >= next_events) {
      play_events(rc, seen);
      next_events = clock_type::now() + std::chrono::seconds(1);
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[2048];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      closed = true;
      devsim_print("rig: the host closed the link");
      break;
    }
    pending.append(buf, static_cast<size_t>(n));
    std::string json;
    while (take_message(&pending, &json)) {
      cJSON* o = cJSON_Parse(json.c_str());
      const cJSON* opt = cJSON_GetObjectItemCaseSensitive(o, "opt");
      const cJSON* pv = cJSON_GetObjectItemCaseSensitive(o, "p");
      if (cJSON_IsString(opt) && cJSON_IsNumber(pv)) {
        devsim_print(std::string("rig: status ") + opt->valuestring + " " + std::to_string(pv->valueint));
        if (pv->valueint == 1) seen.insert(opt->valuestring);
      } else {
        devsim_print("rig: <- " + json);
      }
      cJSON_Delete(o);
    }
  }
  bool all = true;
  for (const auto& e : rc.expect) all = all && seen.count(e);
  if (!rc.silent && !closed) say("stop");
  close(fd);
  if (rc.silent) return closed ? 0 : 1;
  devsim_print(std::string("rig: ") + (all ? "every status passed" : "statuses missing"));
  return all ? 0 : 1;
}

bool int_arg(const std::string& v, int lo, int hi, int* out) {
  char* e = nullptr;
  const long n = strtol(v.c_str(), &e, 10);
  if (v.empty() || *e || n < lo || n > hi) return false;
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

int devsim_station_command(const std::vector<std::string>& args) {
  station_cfg_t sc;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--can") { sc.can = true; continue; }
    if (a == "--485") { sc.rs485 = true; continue; }
    if (a == "--ble") { sc.ble = true; continue; }
    if (k + 1 >= args.size()) return devsim_print("station: " + a + " needs a value"), 2;
    const std::string& v = args[++k];
    bool ok = true;
    if (a == "--broker") sc.broker = v;
    else if (a == "--key") ok = (sc.key = v).size() == 16;
    else if (a == "--home") sc.home = v;
    else if (a == "--light") sc.light = v;
    else if (a == "--timeout") ok = int_arg(v, 1, 3600, &sc.timeout_s);
    else ok = false;
    if (!ok) return devsim_print("station: bad option " + a + " " + v), 2;
  }
  if (sc.key.empty()) return devsim_print("station: --key (the host's random key) is needed"), 2;
  return run_station(sc);
}

int devsim_rig_command(const std::vector<std::string>& args) {
  rig_cfg_t rc;
  for (size_t k = 1; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--silent") { rc.silent = true; continue; }
    if (k + 1 >= args.size()) return devsim_print("rig: " + a + " needs a value"), 2;
    const std::string& v = args[++k];
    bool ok = true;
    if (a == "--host") rc.host = v;
    else if (a == "--port") ok = int_arg(v, 1, 65535, &rc.port);
    else if (a == "--events") rc.events = v.empty() ? kivo_path(KIVO_PATH_SELECT_SOCK) : v;
    else if (a == "--host-mac") rc.host_mac = v;
    else if (a == "--timeout") ok = int_arg(v, 1, 3600, &rc.timeout_s);
    else if (a == "--expect") {
      rc.expect.clear();
      std::istringstream words(v);
      for (std::string w; words >> w;) rc.expect.insert(w);
    } else ok = false;
    if (!ok) return devsim_print("rig: bad option " + a + " " + v), 2;
  }
  if (!rc.events.empty() && rc.host_mac.empty()) return devsim_print("rig: --events needs --host-mac"), 2;
  return run_rig(rc);
}
