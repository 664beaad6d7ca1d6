// Helpers of the MQTT tests: a private mosquitto on a free loopback port
// (started and killed by its pid), an in-process dispatch server, a peer
// client that stands for the cloud or a board process, and the identity.
#pragma once

#include <MQTTAsync.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_identity.h"

inline constexpr const char* kRandomKey = "RandKey123456789";

// Identity, home binding and a parameter file with "randomkey" (once).
void mqtt_identity_setup();

// A mosquitto of this test on 127.0.0.1:port.
class TestBroker {
 public:
  TestBroker();
  ~TestBroker();
  bool start();  // waits until the port accepts
  void stop();   // SIGKILL, waits for the process
  int port() const { return port_; }
  // The broker's own log (connections, take-overs, disconnections).
  std::string log_text() const;
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A dispatch server answering every query with `answer` (raw text), or with
// an encrypted pack naming 127.0.0.1:broker_port when answer is empty.
class DisServer {
 public:
  explicit DisServer(int broker_port);
  ~DisServer();
  int port() const { return port_; }
  void set_raw_answer(const std::string& a);
  int queries() const { return queries_.load(); }
  std::string last_request();

 private:
  void run();
  int fd_ = -1;
  int port_ = 0;
  int broker_port_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex lock_;
  std::string raw_;
  std::string last_;
  std::thread th_;
};

// The encrypted dispatch answer naming a broker.
std::string dis_answer(const std::string& host, const std::string& port, const std::string& user,
                       const std::string& psw);

// A peer client: subscribes, collects messages, publishes.
struct PeerMsg {
  std::string topic;
  std::string payload;
  int retained;
};
class Peer {
 public:
  Peer(const std::string& uri, const std::string& id);
  ~Peer();
  bool subscribe(const std::string& topic, int qos = 1);
  bool publish(const std::string& topic, const std::string& payload, int qos = 1, int retain = 0);
  // Waits until a message on `topic` (exact, or prefix when it ends with '#')
  // arrived; returns them all.
  bool wait_for(const std::string& topic, std::chrono::milliseconds t, PeerMsg* out = nullptr);
  std::vector<PeerMsg> messages();
  void clear();

 private:
  static int on_msg(void* ctx, char* topic, int tlen, MQTTAsync_message* m);
  MQTTAsync client_ = nullptr;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<PeerMsg> msgs_;
};

// On a failed test: writes the whole captured log and every broker's log to
// a file named after the test (in the temp directory) and prints its path,
// the last 60 log lines and the last 15 lines of each broker log.
void report_failure_logs(const std::vector<std::pair<std::string, const TestBroker*>>& brokers);

std::string enc(const std::string& key, const std::string& text);
std::string dec(const std::string& key, const std::string& text);
// Counts of this process's threads and descriptors.
int count_threads();
int count_fds();
