// cloudsim: a stand-in for the maker's dispatch server, so the host can find
// a cloud broker on a test machine or in the board-in-a-box.
//
// The host opens one TCP connection per query and sends
// {"t":"dis","mac":HOME,"needMqtt":1,"nlu":1} and a newline; the answer is
// {"pack": text}, text being {"mqttInfo":{"host","port","username","password"},
// "nluInfo":{"nluHost","nluPort"}} encrypted with the product default key.
// cloudsim answers every well-formed query so, naming --broker-host and
// --broker-port; --delay-ms, --refuse and --garble make it slow, silent or
// wrong so the host's retries can be watched.
//
// `cloudsim query` plays the host's side of one exchange and opens the answer
// with the host's own parser (used by the tests of this tool); `cloudsim
// bench` measures cloud request round trips through a running host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include <cjson/cJSON.h>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"

// tools/cloudsim/bench.cpp.
int cloudsim_bench(const std::string& broker, const std::string& home, const std::string& key, int count,
                   int gap_ms, int qos);

namespace {

// Printed for -h/--help and after every usage error.
constexpr char kUsage[] = R"(usage: cloudsim [OPTIONS]            serve dispatch queries
       cloudsim query HOST PORT MAC [--key KEY]   one query as the host makes it
       cloudsim bench BROKER_HOST:PORT HOME_MAC HOME_KEY COUNT [GAP_MS [QOS]]
                  COUNT cloud requests ("status" of the host) one at a time;
                  (each GAP_MS after the previous reply, default 0; QoS 1 or QOS);
                  prints p50/p99/max of request -> response in ms
       cloudsim seal [--key KEY]   standard input sealed as the cloud seals a
                  release list or notice (default: the product default key),
                  printed for a publisher such as mosquitto_pub

Options
  --bind IP           address to listen on (127.0.0.1)
  --port P            port to listen on (1885; 0 picks a free one, printed at start)
  --broker-host H     broker named in the answers (127.0.0.1)
  --broker-port P     its port (1884, the box's cloud broker)
  --user U, --password W   broker account named in the answers (cloud / cloud)
  --key KEY           16-character product default key the answers are encrypted with
  --delay-ms N        wait N ms before answering
  --refuse            read the query, then close without answering
  --garble            answer with a pack that does not decrypt
  --count N           exit after N queries (default: run until SIGTERM / ^C)
)";

constexpr const char* kDefaultKey = KIVO_DEFAULT_KEY;

// Defaults of the serve mode. A count of -1 means there is no limit on the number of queries.
struct options_t {
  std::string bind = "127.0.0.1";
  int port = 1885;
  std::string broker_host = "127.0.0.1";
  int broker_port = 1884;
  std::string user = "cloud";
  std::string password = "cloud";
  std::string key = kDefaultKey;
  int delay_ms = 0;
  bool refuse = false;
  bool garble = false;
  long count = -1;
};

// The signal handler only sets this flag. serve checks it after each poll, so a stop request takes
// effect within about 200 ms.
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// Always returns 2, which main passes on as the exit status.
int usage_error(const std::string& msg) {
  fprintf(stderr, "cloudsim: %s\n%s", msg.c_str(), kUsage);
  return 2;
}

// A decimal number in [lo, hi]; false when the text is anything else.
bool parse_int(const char* text, long lo, long hi, long* out) {
  // errno is cleared so that an out-of-range value reported by strtol through ERANGE is caught. An
  // empty text fails through !*text and trailing characters fail through *end, so "12x" is
  // rejected, while "+12" and a leading space are accepted.
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (errno || !*text || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// The answer to one query, or "" when the query is not a dispatch request.
std::string answer_for(const options_t& o, const std::string& query, std::string* home) {
  // A query that does not parse leaves q null. The lookups then give null and cJSON_IsString
  // fails, so the result is "".
  kivo_cjson_ptr q(cJSON_Parse(query.c_str()));
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(q.get(), "t");
  const cJSON* mac = cJSON_GetObjectItemCaseSensitive(q.get(), "mac");
  if (!cJSON_IsString(t) || strcmp(t->valuestring, "dis") != 0 || !cJSON_IsString(mac)) return "";
  *home = mac->valuestring;
  kivo_cjson_ptr inner(cJSON_CreateObject());
  cJSON* mi = cJSON_AddObjectToObject(inner.get(), "mqttInfo");
  cJSON_AddStringToObject(mi, "host", o.broker_host.c_str());
  // The port is written as a string, not as a JSON number.
  cJSON_AddStringToObject(mi, "port", std::to_string(o.broker_port).c_str());
  cJSON_AddStringToObject(mi, "username", o.user.c_str());
  cJSON_AddStringToObject(mi, "password", o.password.c_str());
  cJSON* nlu = cJSON_AddObjectToObject(inner.get(), "nluInfo");
  cJSON_AddStringToObject(nlu, "nluHost", o.broker_host.c_str());
  // The NLU host is the broker host, and the NLU port is always the fixed text "9999".
  cJSON_AddStringToObject(nlu, "nluPort", "9999");
  kivo_cjson_text text(cJSON_PrintUnformatted(inner.get()));
  std::string pack;
  // With --garble the pack is a fixed text that will not decrypt, so the host's parser rejects it.
  if (o.garble) {
    pack = "not-base64-$$$";
  } else if (!kivo_mqtt_encrypt(o.key, text.get(), &pack)) {
    // An encryption failure also returns "", so serve_one reports it as "not a dispatch query".
    return "";
  }
  kivo_cjson_ptr out(cJSON_CreateObject());
  cJSON_AddStringToObject(out.get(), "pack", pack.c_str());
  kivo_cjson_text wire(cJSON_PrintUnformatted(out.get()));
  return wire.get();
}

// Reads one query (up to the newline, 1024 bytes, 5 s) and answers it.
void serve_one(const options_t& o, int fd, const std::string& peer) {
  // The 5 s receive and send timeouts keep a silent client from holding the server, which handles
  // one connection at a time.
  timeval tv{5, 0};
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string query;
  char buf[512];
  // Reads until a newline appears or at least 1024 bytes have been gathered. With 512-byte reads,
  // 1023 bytes plus one more read can reach 1535. Bytes after the first newline are dropped.
  while (query.size() < 1024 && query.find('\n') == std::string::npos) {
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    query.append(buf, static_cast<size_t>(n));
  }
  if (const size_t nl = query.find('\n'); nl != std::string::npos) query.resize(nl);
  std::string home;
  const std::string answer = answer_for(o, query, &home);
  if (answer.empty()) {
    printf("cloudsim: %s: not a dispatch query, closed: %.200s\n", peer.c_str(), query.c_str());
    return;
  }
  // Refusal comes after parsing, so only well-formed dispatch queries are logged as refused.
  if (o.refuse) {
    printf("cloudsim: %s: query of home %s refused (closed without answer)\n", peer.c_str(), home.c_str());
    return;
  }
  // The delay blocks the whole server, because the next connection is only accepted after this one
  // returns.
  if (o.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.delay_ms));
  (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
  printf("cloudsim: %s: home %s -> broker %s:%d%s\n", peer.c_str(), home.c_str(), o.broker_host.c_str(),
         o.broker_port, o.garble ? " (garbled)" : "");
}

int serve(const options_t& o) {
  kivo_fd_t lfd(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  (void)setsockopt(lfd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(o.port));
  if (inet_pton(AF_INET, o.bind.c_str(), &a.sin_addr) != 1) return usage_error("--bind needs an IPv4 address");
  if (bind(lfd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd.get(), 16) != 0) {
    fprintf(stderr, "cloudsim: cannot listen on %s:%d: %s\n", o.bind.c_str(), o.port, strerror(errno));
    return 1;
  }
  // Reads back the bound address so that with --port 0 the start line shows the port the kernel
  // picked.
  socklen_t len = sizeof a;
  getsockname(lfd.get(), reinterpret_cast<sockaddr*>(&a), &len);
  printf("cloudsim: dispatch server on %s:%u, naming broker %s:%d%s%s", o.bind.c_str(), ntohs(a.sin_port),
         o.broker_host.c_str(), o.broker_port, o.refuse ? " (refusing)" : "", o.garble ? " (garbling)" : "");
  if (o.delay_ms > 0) printf(" (answers after %d ms)", o.delay_ms);
  printf("\n");
  long served = 0;
  // Refused and malformed connections also count toward --count, because served grows after every
  // accepted connection.
  while (!g_stop && (o.count < 0 || served < o.count)) {
    pollfd p{lfd.get(), POLLIN, 0};
    // Polling in 200 ms steps lets the loop see g_stop. A poll interrupted by a signal also
    // returns -1 and simply loops.
    if (poll(&p, 1, 200) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    kivo_fd_t c(accept(lfd.get(), reinterpret_cast<sockaddr*>(&from), &flen));
    if (c.get() < 0) continue;
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
    serve_one(o, c.get(), std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
    ++served;
  }
  return 0;
}

// One exchange as the host makes it; prints the parsed answer. 0 answered
// and parsed, 1 otherwise.
int query(const std::string& host, int port, const std::string& mac, const std::string& key) {
  kivo_fd_t fd(socket(AF_INET, SOCK_STREAM, 0));
  timeval tv{5, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1 ||
      connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    printf("query: cannot connect to %s:%d\n", host.c_str(), port);
    return 1;
  }
  const std::string req = "{\"t\":\"dis\",\"mac\":\"" + mac + "\",\"needMqtt\":1,\"nlu\":1}\n";
  (void)send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL);
  // The buffer has one byte more than the read and starts zero-filled, so the answer handed to the
  // parser is always NUL-terminated.
  char buf[1025] = {0};
  const ssize_t n = recv(fd.get(), buf, 1024, 0);
  if (n <= 0) {
    printf("query: no answer\n");
    return 1;
  }
  MQTT_Info_t info{};
  std::string broker, nlu_host;
  int nlu_port = 0;
  // Opens the answer with the host's own dispatch parser and the given key, so a --garble answer
  // or a key mismatch shows up as a parse failure.
  if (kivo_mqtt_dis_parse(buf, key, &info, &broker, &nlu_host, &nlu_port) != 0) {
    printf("query: answer does not parse: %.200s\n", buf);
    return 1;
  }
  printf("query: broker %s port %s user %s password %s\n", broker.c_str(), info.port, info.username, info.password);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The host code's own log lines (e.g. why an answer does not parse) go to
  // standard error; standard output carries cloudsim's lines only.
  kivo_log_level_set(KIVO_LOG_WARN);
  kivo_time_refresh();
  kivo_log_set_sink([](std::string_view line) { fwrite(line.data(), 1, line.size(), stderr); });
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc >= 2 && (!strcmp(argv[1], "-h") || !strcmp(argv[1], "--help"))) {
    printf("%s", kUsage);
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "query")) {
    long port = 0;
    // query takes exactly HOST PORT MAC, optionally followed by "--key KEY".
    if (argc != 5 && !(argc == 7 && !strcmp(argv[5], "--key"))) return usage_error("query HOST PORT MAC [--key KEY]");
    if (!parse_int(argv[3], 1, 65535, &port)) return usage_error("bad port");
    return query(argv[2], static_cast<int>(port), argv[4], argc == 7 ? argv[6] : kDefaultKey);
  }
  if (argc >= 2 && !strcmp(argv[1], "seal")) {
    // seal accepts either no arguments or "--key" with a key of exactly 16 characters.
    if (argc != 2 && !(argc == 4 && !strcmp(argv[2], "--key") && strlen(argv[3]) == 16))
      return usage_error("seal [--key KEY]");
    std::string text, out;
    char buf[4096];
    // Reads standard input in 4 KiB blocks until end of file, stopping once the text reaches 1
    // MiB, so at most 1 MiB plus 4095 bytes are sealed.
    for (size_t n; (n = fread(buf, 1, sizeof buf, stdin)) > 0 && text.size() < (1u << 20);) text.append(buf, n);
    if (!kivo_mqtt_encrypt(argc == 4 ? argv[3] : kDefaultKey, text, &out)) return usage_error("sealing failed");
    printf("%s", out.c_str());
    return 0;
  }
  if (argc >= 2 && !strcmp(argv[1], "bench")) {
    long n = 0, gap = 0, qos = 1;
    // bench takes 4 to 6 arguments after "bench". The key must have 16 characters, COUNT must be
    // in 1..1000000, GAP_MS in 0..10000 and QOS in 0..2.
    if (argc < 6 || argc > 8 || strlen(argv[4]) != 16 || !parse_int(argv[5], 1, 1000000, &n) ||
        (argc >= 7 && !parse_int(argv[6], 0, 10000, &gap)) || (argc == 8 && !parse_int(argv[7], 0, 2, &qos)))
      return usage_error("bench BROKER_HOST:PORT HOME_MAC HOME_KEY COUNT [GAP_MS [QOS]]");
    return cloudsim_bench(argv[2], argv[3], argv[4], static_cast<int>(n), static_cast<int>(gap),
                          static_cast<int>(qos));
  }
  options_t o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // The value is only looked at here. need() consumes it by advancing i, and only when it parses
    // within the range.
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    long n = 0;
    auto need = [&](long lo, long hi) {
      if (!v || !parse_int(v, lo, hi, &n)) return false;
      ++i;
      return true;
    };
    if (a == "--refuse") o.refuse = true;
    else if (a == "--garble") o.garble = true;
    else if (a == "--port") { if (!need(0, 65535)) return usage_error("--port needs 0..65535"); o.port = static_cast<int>(n); }
    else if (a == "--broker-port") { if (!need(1, 65535)) return usage_error("--broker-port needs 1..65535"); o.broker_port = static_cast<int>(n); }
    else if (a == "--delay-ms") { if (!need(0, 600000)) return usage_error("--delay-ms needs 0..600000"); o.delay_ms = static_cast<int>(n); }
    else if (a == "--count") { if (!need(1, 1000000000)) return usage_error("--count needs a positive number"); o.count = n; }
    else if (v && (a == "--bind" || a == "--broker-host" || a == "--user" || a == "--password" || a == "--key")) {
      std::string& dst = a == "--bind" ? o.bind : a == "--broker-host" ? o.broker_host : a == "--user" ? o.user
                         : a == "--password" ? o.password : o.key;
      dst = v;
      ++i;
    } else return usage_error("unknown or incomplete option " + a);
  }
  // The host's fields: broker host 29 characters, account 29 each; key 16.
  if (o.key.size() != 16) return usage_error("--key needs 16 characters");
  // Empty values are rejected as well as values longer than 29 characters.
  if (o.broker_host.empty() || o.broker_host.size() > 29 || o.user.empty() || o.user.size() > 29 ||
      o.password.empty() || o.password.size() > 29)
    return usage_error("broker host, user and password need 1..29 characters");
  // SIGTERM and SIGINT only set g_stop, so serve finishes the connection in hand before returning.
  // SIGPIPE is ignored so that a write to a closed peer gives an error instead of ending the
  // process.
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  signal(SIGPIPE, SIG_IGN);
  return serve(o);
}
