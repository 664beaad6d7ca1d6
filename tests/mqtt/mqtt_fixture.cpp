// Helpers of the MQTT tests. See mqtt_fixture.h.
#include "mqtt_fixture.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_linkinglist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_raii.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_identity.h"

void mqtt_identity_setup() {
  test_home_identity_setup("127.0.0.1");
  // The random key the local service reads (the identity made its own).
  kivo_cjson_ptr o(cJSON_Parse(read_file_text(kivo_path(KIVO_PATH_PARAM_FILE)).c_str()));
  // An absent or unparsable parameter file starts as an empty object rather than failing.
  if (!o) o.reset(cJSON_CreateObject());
  // cJSON_AddStringToObject appends and does not replace, so the old key is deleted first to keep
  // a single "randomkey".
  cJSON_DeleteItemFromObject(o.get(), "randomkey");
  cJSON_AddStringToObject(o.get(), "randomkey", kRandomKey);
  kivo_cjson_text t(cJSON_PrintUnformatted(o.get()));
  write_file(kivo_path(KIVO_PATH_PARAM_FILE), t.get());
}

// ---- broker ----------------------------------------------------------------

namespace {
bool port_open(int port) { return test_port_open(port); }
}  // namespace

TestBroker::TestBroker() {
  char tmpl[] = "/tmp/kivo-mqtt-broker-XXXXXX";
  dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
  std::random_device rd;
  // Below the kernel's ephemeral range (32768 up), so no outgoing
  // connection of another test holds the port when the broker binds it.
  for (int i = 0; i < 50; ++i) {
    // Tries up to 50 random ports in 20000..31999. If every one is taken, the last one drawn is
    // kept and start() will time out.
    port_ = 20000 + static_cast<int>(rd() % 12000);
    if (!port_open(port_)) break;
  }
  // Without persistence a broker that is killed and restarted comes back with no retained messages
  // or sessions from before.
  std::ofstream(dir_ + "/m.conf") << "listener " << port_ << " 127.0.0.1\nallow_anonymous true\npersistence false\n";
}

TestBroker::~TestBroker() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool TestBroker::start() {
  // Calling start() again while the broker runs does nothing and reports success.
  if (pid_ > 0) return true;
  const std::string conf = dir_ + "/m.conf";
  const std::string log = dir_ + "/m.log";
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    // The broker ends with the test process, however that process ends.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    // The log is appended, so every restart of this broker writes into the same m.log that
    // log_text reads.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    // Closes the test's inherited sockets and pipes so the broker does not keep them open.
    for (int i = 3; i < 1024; ++i) close(i);
    execlp("mosquitto", "mosquitto", "-c", conf.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. start() then times out waiting for the port.
    _exit(127);
  }
  // Ready means something accepts on the port within 10 s.
  return wait_until([this] { return port_open(port_); }, std::chrono::seconds(10));
}

std::string TestBroker::log_text() const { return read_file_text(dir_ + "/m.log"); }

// Writes the whole test log and each broker's log to a temp file named suite.test-pid.log. It then
// prints the last 60 test-log lines and the last 15 lines of each broker log.
void report_failure_logs(const std::vector<std::pair<std::string, const TestBroker*>>& brokers) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test there is no test info, so the file name uses "mqtt".
  const std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "mqtt";
  const std::string path =
      (std::filesystem::temp_directory_path() / ("kivo-" + name + "-" + std::to_string(getpid()) + ".log")).string();
  const auto lines = test_log().lines();
  std::ofstream out(path);
  // Test-log lines keep their own line ends. Broker lines are split out below and get one added
  // when printed.
  for (const auto& l : lines) out << l;
  for (const auto& [label, b] : brokers) out << "\n==== " << label << " (port " << b->port() << ")\n" << b->log_text();
  printf("== whole log and broker logs: %s\n== last lines of the log (of %zu):\n", path.c_str(), lines.size());
  for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) printf("| %s", lines[i].c_str());
  for (const auto& [label, b] : brokers) {
    const std::string text = b->log_text();
    std::vector<std::string> bl;
    // A text ending in '\n' yields no empty last line: after "a\nb\n" the loop stops with s equal
    // to the size, giving {"a","b"}.
    for (size_t s = 0, e; s < text.size(); s = e + 1) {
      e = text.find('\n', s);
      if (e == std::string::npos) e = text.size();
      bl.push_back(text.substr(s, e - s));
    }
    printf("== %s, last lines:\n", label.c_str());
    for (size_t i = bl.size() > 15 ? bl.size() - 15 : 0; i < bl.size(); ++i) printf("|| %s\n", bl[i].c_str());
  }
}

void TestBroker::stop() {
  // Resets pid_ after reaping, so start() can launch the broker again and the destructor's stop()
  // does nothing.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int st = 0;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

// ---- dispatch server ---------------------------------------------------------

std::string enc(const std::string& key, const std::string& text) {
  std::string out;
  // On failure a marker string is returned, so a comparison shows the failure instead of an empty
  // string.
  return kivo_mqtt_encrypt(key, text, &out) ? out : "<encrypt failed>";
}
std::string dec(const std::string& key, const std::string& text) {
  std::string out;
  return kivo_mqtt_decrypt(key, text, &out) ? out : "<decrypt failed>";
}

std::string dis_answer(const std::string& host, const std::string& port, const std::string& user,
                       const std::string& psw) {
  const std::string inner = "{\"mqttInfo\":{\"host\":\"" + host + "\",\"port\":\"" + port + "\",\"username\":\"" +
                            user + "\",\"password\":\"" + psw +
                            "\"},\"nluInfo\":{\"nluHost\":\"127.0.0.1\",\"nluPort\":\"9999\"}}";
  // The dispatch reply carries the broker info encrypted with kDefaultKey in its "pack" field.
  return "{\"pack\":\"" + enc(kDefaultKey, inner) + "\"}";
}

DisServer::DisServer(int broker_port) : broker_port_(broker_port) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address asks for port 0, so the kernel picks a free loopback port. getsockname
  // reads it back.
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen(fd_, 8);
  th_ = std::thread([this] { run(); });
}

DisServer::~DisServer() {
  stop_.store(true);
  // shutdown makes the blocked accept return an error, which ends run(). The descriptor is closed
  // only after the join, so it is not reused while the thread still holds it.
  shutdown(fd_, SHUT_RDWR);
  th_.join();
  close(fd_);
}

void DisServer::set_raw_answer(const std::string& a) {
  std::lock_guard<std::mutex> g(lock_);
  raw_ = a;
}

std::string DisServer::last_request() {
  std::lock_guard<std::mutex> g(lock_);
  return last_;
}

// Serves one connection at a time. It reads one recv of up to 1023 bytes as the request, answers
// with the raw answer if one was set, otherwise with a default that names this broker port with
// user "u", and then closes.
void DisServer::run() {
  while (!stop_.load()) {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) break;
    char buf[1024] = {0};
    const ssize_t n = recv(c, buf, sizeof buf - 1, 0);
    std::string answer;
    {
      std::lock_guard<std::mutex> g(lock_);
      last_.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
      answer = raw_.empty() ? dis_answer("127.0.0.1", std::to_string(broker_port_), "u", "p") : raw_;
    }
    queries_.fetch_add(1);
    (void)send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(c);
  }
}

// ---- peer ----------------------------------------------------------------------

Peer::Peer(const std::string& uri, const std::string& id) {
  // The constructor reports no failure. If the connection does not come up within 10 s, later
  // subscribe or publish calls return false.
  MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
  MQTTAsync_setCallbacks(client_, this, nullptr, on_msg, nullptr);
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.cleansession = 1;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  (void)r;
  if (MQTTAsync_connect(client_, &o) == MQTTASYNC_SUCCESS)
    (void)wait_until([this] { return MQTTAsync_isConnected(client_) != 0; }, std::chrono::seconds(10));
}

Peer::~Peer() {
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 200;
  if (MQTTAsync_isConnected(client_)) {
    MQTTAsync_disconnect(client_, &d);
    (void)wait_until([this] { return MQTTAsync_isConnected(client_) == 0; }, std::chrono::milliseconds(500));
  }
  MQTTAsync_destroy(&client_);
}

int Peer::on_msg(void* ctx, char* topic, int tlen, MQTTAsync_message* m) {
  auto* p = static_cast<Peer*>(ctx);
  // A topic length of 0 means the topic is NUL-terminated. The library's message and topic are
  // freed once copied, and returning 1 tells the library the message was taken.
  PeerMsg msg{tlen > 0 ? std::string(topic, static_cast<size_t>(tlen)) : std::string(topic),
              std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)), m->retained};
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  {
    std::lock_guard<std::mutex> g(p->lock_);
    p->msgs_.push_back(std::move(msg));
  }
  p->cv_.notify_all();
  return 1;
}

bool Peer::subscribe(const std::string& topic, int qos) {
  // Makes up to three attempts, each waiting 5 s for the broker's acknowledgement.
  for (int attempt = 0; attempt < 3; ++attempt) {
    MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
    if (MQTTAsync_subscribe(client_, topic.c_str(), qos, &r) == MQTTASYNC_SUCCESS &&
        MQTTAsync_waitForCompletion(client_, r.token, 5000) == MQTTASYNC_SUCCESS)
      return true;
    // A refused subscription is retried once the client is connected again.
    (void)wait_until([this] { return MQTTAsync_isConnected(client_) != 0; }, std::chrono::seconds(5));
  }
  return false;
}

bool Peer::publish(const std::string& topic, const std::string& payload, int qos, int retain) {
  MQTTAsync_message m = MQTTAsync_message_initializer;
  // The payload is pointed to, not copied. Waiting for completion keeps the string alive until the
  // library has sent it.
  m.payload = const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  m.qos = qos;
  m.retained = retain;
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  if (MQTTAsync_sendMessage(client_, topic.c_str(), &m, &r) != MQTTASYNC_SUCCESS) return false;
  return MQTTAsync_waitForCompletion(client_, r.token, 5000) == MQTTASYNC_SUCCESS;
}

bool Peer::wait_for(const std::string& topic, std::chrono::milliseconds t, PeerMsg* out) {
  std::unique_lock<std::mutex> lk(lock_);
  auto match = [&](const PeerMsg& m) {
    // A trailing '#' matches by prefix: "response/#" compares the first 9 characters, so
    // "response/h/m" matches while "response" alone does not.
    if (!topic.empty() && topic.back() == '#') return m.topic.compare(0, topic.size() - 1, topic, 0, topic.size() - 1) == 0;
    return m.topic == topic;
  };
  const bool ok = cv_.wait_for(lk, t, [&] {
    for (const auto& m : msgs_)
      if (match(m)) return true;
    return false;
  });
  // Messages are never consumed, so this returns the earliest match, and a message seen by one
  // wait also satisfies later waits on the same topic.
  if (ok && out)
    for (const auto& m : msgs_)
      if (match(m)) {
        *out = m;
        break;
      }
  return ok;
}

std::vector<PeerMsg> Peer::messages() {
  std::lock_guard<std::mutex> g(lock_);
  return msgs_;
}

void Peer::clear() {
  std::lock_guard<std::mutex> g(lock_);
  msgs_.clear();
}

int count_threads() {
  int n = 0;
  // On Linux, /proc/self/task holds one entry per thread of the process.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) (void)e, ++n;
  return n;
}
int count_fds() {
  int n = 0;
  // The iterator's own open directory descriptor is among the entries, the same one in every
  // count, so differences between counts are unaffected.
  for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) (void)e, ++n;
  return n;
}
