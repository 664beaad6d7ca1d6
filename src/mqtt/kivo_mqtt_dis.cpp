// The dispatch query: asks the dispatch server for the cloud broker's
// address and account.
//
// One TCP connection per attempt with 5 s send and receive time-outs; the
// request {"t":"dis","mac":HOME,"needMqtt":1,"nlu":1} and a newline; one
// read of up to 1024 bytes holding {"pack": text}, the text encrypted with the
// host default key. Every member of the answer is type-checked and must fit
// its field; an answer that does not fails the attempt, which is retried.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// Resolves `name` to its first IPv4 address text; empty when none.
std::string resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  // Only IPv4 is asked for, so res->ai_addr can be read as a sockaddr_in.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
  char ip[INET_ADDRSTRLEN] = {0};
  // Only the first address returned is used.
  inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, ip, sizeof ip);
  freeaddrinfo(res);
  return ip;
}

// Copies a string member into a field of `size` bytes. False when absent,
// not a string, empty or too long.
bool take_text(const cJSON* obj, const char* name, char* field, size_t size) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (!cJSON_IsString(item) || !item->valuestring[0]) return false;
  const size_t n = strlen(item->valuestring);
  // The field needs room for the terminating NUL: a 30-byte field takes at most 29 characters, so
  // a 30-character value is rejected and logged.
  if (n >= size) {
    KIVO_LOGW("dispatch answer: %s is longer than %zu characters\n", name, size - 1);
    return false;
  }
  memcpy(field, item->valuestring, n + 1);
  return true;
}

// A port given as decimal text or as a number, 1..65535.
int take_port(const cJSON* obj, const char* name) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  if (cJSON_IsNumber(item)) {
    const double v = item->valuedouble;
    // A numeric port must be a whole number in range: 1883 gives 1883, while 1883.5, 0 or 70000
    // give -1.
    return (v >= 1 && v <= 65535 && v == static_cast<int>(v)) ? static_cast<int>(v) : -1;
  }
  if (!cJSON_IsString(item)) return -1;
  const char* s = item->valuestring;
  const size_t n = strlen(s);
  // At most five digits and nothing else, so atoi cannot overflow and signs or spaces ("+80", "
  // 80") are rejected; "65536" passes this check but fails the range test below.
  if (n == 0 || n > 5 || strspn(s, "0123456789") != n) return -1;
  const int v = atoi(s);
  return (v >= 1 && v <= 65535) ? v : -1;
}

// One exchange with the dispatch server; the answer in *answer. 0 or -1.
int Connet_disServes(const std::string& ip, uint16_t port, const std::string& home, std::string* answer) {
  kivo_fd_t fd(socket(AF_INET, SOCK_STREAM, 0));
  if (fd.get() < 0) {
    KIVO_LOGW("Socket create error\n");
    return -1;
  }
  // Five-second send and receive time-outs bound the exchange, so a server that accepts but never
  // answers cannot hold the thread.
  timeval tv{5, 0};
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, ip.c_str(), &addr.sin_addr) != 1) return -1;
  int tries = 0;
  // Three connects in all: the first, then two more one second apart; the third failure, or a
  // sleep that returns false, ends the attempt with -1.
  while (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (++tries > 2) {
      KIVO_LOGW("close socket and reinitiate the connection\n");
      return -1;
    }
    KIVO_LOGW("Connect error , attempting to reconnect:%d\n", tries);
    if (!kivo_mqtt_cloud_sleep(1000)) return -1;
  }
  kivo_cjson_ptr req(cJSON_CreateObject());
  cJSON_AddStringToObject(req.get(), "t", "dis");
  cJSON_AddStringToObject(req.get(), "mac", home.c_str());
  cJSON_AddNumberToObject(req.get(), "needMqtt", 1);
  cJSON_AddNumberToObject(req.get(), "nlu", 1);
  kivo_cjson_text text(cJSON_PrintUnformatted(req.get()));
  // The newline terminates the one-line request.
  std::string line = std::string(text.get()) + "\n";
  if (send(fd.get(), line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    KIVO_LOGW("dispatch request send failed\n");
    return -1;
  }
  // One read of at most 1024 bytes into a 1025-byte zeroed buffer keeps the text NUL-terminated;
  // an answer longer than that, or split over several segments, arrives cut and then fails to
  // parse.
  char buf[1025] = {0};
  const ssize_t n = recv(fd.get(), buf, 1024, 0);
  // A closed connection, time-out or error (n <= 0) gives an empty answer yet still returns 0;
  // MQTT_Init retries on an empty answer.
  answer->assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
  return 0;
}

// Publishes the broker host name on "/parameter"; a bounded number of tries.
void publish_domain(const std::string& host_name) {
  // The plain payload is {"cols":["domain-mqtt"],"dat":[host_name]}.
  kivo_cjson_ptr plain(cJSON_CreateObject());
  cJSON* cols = cJSON_AddArrayToObject(plain.get(), "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("domain-mqtt"));
  cJSON* dat = cJSON_AddArrayToObject(plain.get(), "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateString(host_name.c_str()));
  const std::string host_mac = product_get_host_mac_str();
  const std::string payload =
      local_mqtt_bus_payload(host_mac.c_str(), "", product_get_mid_str().c_str(), plain.release());
  // Up to 50 tries with a 100-microsecond pause between them; if all fail, only a warning is
  // logged and the dispatch query still succeeds.
  for (int i = 0; i < 50; ++i) {
    if (local_mqtt_pack_publish("/parameter", host_mac.c_str(), "", 0, payload.c_str(), 0) == 0) return;
    usleep(100);
  }
  KIVO_LOGW("/parameter domain-mqtt could not be queued\n");
}

}  // namespace

int kivo_mqtt_dis_parse(const char* answer, const std::string& key, MQTT_Info_t* info, std::string* broker_host,
                        std::string* nlu_host, int* nlu_port) {
  // Each failed step leaves the next pointer null, so the single check below covers a null answer,
  // bad JSON, a missing "pack", a failed decryption and an inner text that is not an object.
  kivo_cjson_ptr root(answer ? cJSON_Parse(answer) : nullptr);
  const cJSON* pack = cJSON_IsObject(root.get()) ? cJSON_GetObjectItemCaseSensitive(root.get(), "pack") : nullptr;
  std::string plain;
  kivo_cjson_ptr inner;
  if (cJSON_IsString(pack) && kivo_mqtt_decrypt(key, pack->valuestring, &plain)) inner.reset(cJSON_Parse(plain.c_str()));
  const cJSON* mi = cJSON_IsObject(inner.get()) ? cJSON_GetObjectItemCaseSensitive(inner.get(), "mqttInfo") : nullptr;
  if (!cJSON_IsObject(mi)) {
    KIVO_LOGW("MQTT_Info is NULL\n");
    return -1;
  }
  MQTT_Info_t out{};
  char host[30] = {0};
  const int port = take_port(mi, "port");
  // Nothing is written to the outputs until every field has passed, so a rejected answer leaves
  // *info and *broker_host as they were.
  if (!take_text(mi, "host", host, sizeof host) || port < 0 ||
      !take_text(mi, "username", out.username, sizeof out.username) ||
      !take_text(mi, "password", out.password, sizeof out.password)) {
    KIVO_LOGW("MQTT_Info is NULL\n");
    return -1;
  }
  // The port is already within 1..65535, so the mask changes nothing; the text is at most five
  // digits.
  snprintf(out.port, sizeof out.port, "%u", static_cast<unsigned>(port) & 0xFFFFu);
  *info = out;
  *broker_host = host;
  // The NLU outputs are reset first, so a missing or invalid "nluInfo" yields an empty host and
  // port 0 without failing the parse.
  nlu_host->clear();
  *nlu_port = 0;
  const cJSON* nlu = cJSON_GetObjectItemCaseSensitive(inner.get(), "nluInfo");
  if (cJSON_IsObject(nlu)) {
    char nh[33] = {0};
    const int np = take_port(nlu, "nluPort");
    if (take_text(nlu, "nluHost", nh, sizeof nh) && np > 0) {
      *nlu_host = nh;
      *nlu_port = np;
    }
  }
  return 0;
}

int MQTT_Init() {
  std::string dis_host;
  // Each of these loops polls every 5 s until the value exists; a false kivo_mqtt_cloud_sleep ends
  // the query with -1.
  while ((dis_host = product_get_dis_host()).empty()) {
    KIVO_LOGI("Getting dis region\n");
    if (!kivo_mqtt_cloud_sleep(5000)) return -1;
  }
  uint16_t dis_port;
  while ((dis_port = product_get_dis_port()) == 0) {
    KIVO_LOGI("Getting dis port\n");
    if (!kivo_mqtt_cloud_sleep(5000)) return -1;
  }
  (void)res_init();
  // res_init rereads the resolver configuration just before, so name servers set after start-up
  // are used.
  const std::string dis_ip = resolve_ipv4(dis_host);
  if (dis_ip.empty()) {
    KIVO_LOGW("dd_h gethostbyname is NULL\n");
    return -1;
  }
  std::string home;
  while ((home = product_get_mac_str()).empty()) {
    KIVO_LOGI("Getting host  mac\n");
    if (!kivo_mqtt_cloud_sleep(5000)) return -1;
  }
  std::string answer;
  // A failed connection returns -1 at once, and get_paras_from_dis repeats the whole query. An
  // empty answer is retried here with pauses of 3 s, 6 s, 9 s and so on, and the query gives up
  // after attempt 20.
  for (int attempt = 1;; ++attempt) {
    if (Connet_disServes(dis_ip, dis_port, home, &answer) != 0) return -1;
    if (!answer.empty()) break;
    if (attempt >= 20 || !kivo_mqtt_cloud_sleep(3000LL * attempt)) return -1;
  }
  MQTT_Info_t info{};
  std::string broker_host, nlu_host;
  int nlu_port = 0;
  if (kivo_mqtt_dis_parse(answer.c_str(), product_get_default_key(), &info, &broker_host, &nlu_host, &nlu_port) != 0)
    return -1;
  // The host name is announced before it is resolved, so it is published even when resolution
  // fails below.
  publish_domain(broker_host);
  if (!nlu_host.empty()) (void)product_set_nlu_server_info(nlu_host.c_str(), static_cast<uint16_t>(nlu_port));
  const std::string broker_ip = resolve_ipv4(broker_host);
  if (broker_ip.empty()) {
    KIVO_LOGW("h gethostbyname is NULL\n");
    return -1;
  }
  const std::string uri = "tcp://" + broker_ip + ":" + info.port;
  if (uri.size() >= sizeof info.host) return -1;
  memcpy(info.host, uri.c_str(), uri.size() + 1);
  KIVO_LOGI("MQTT_Info host: %s, port: %s, username: %s, password: %s\n", info.host, info.port, info.username,
            kivo_mask_secret(info.password).c_str());
  // The info and the host name are replaced together under info_lock, so kivo_mqtt_info never
  // copies a half-written struct.
  std::lock_guard<std::mutex> g(kivo_mqtt_cloud().info_lock);
  kivo_mqtt_cloud().info = info;
  kivo_mqtt_cloud().broker_host = broker_host;
  return 0;
}

// n=1 gives 3000 ms, n=5 gives 15000 ms and n=19 gives 57000 ms; from n=20 on it stays at 60000
// ms, and n below 1 counts as 1.
int64_t kivo_mqtt_dis_retry_wait_ms(int n) { return n >= 20 ? 60000 : 3000LL * (n < 1 ? 1 : n); }

int get_paras_from_dis() {
  // The loop runs until a query succeeds, stopping is set or a sleep returns false.
  for (int n = 1; !kivo_mqtt_cloud().stopping.load(); ++n) {
    if (MQTT_Init() == 0) return 0;
    KIVO_LOGW("dispatch query %d failed\n", n);
    if (!kivo_mqtt_cloud_sleep(kivo_mqtt_dis_retry_wait_ms(n))) break;
  }
  return -1;
}

MQTT_Info_t kivo_mqtt_info() {
  std::lock_guard<std::mutex> g(kivo_mqtt_cloud().info_lock);
  return kivo_mqtt_cloud().info;
}
