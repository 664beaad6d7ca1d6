// devsim cloud role: a cloud app on the cloud broker. It publishes requests
// for the home on "request/<home MAC>" (or "request/<home MAC>/<device MAC>"
// for one sub-device) as envelopes sealed with the home key, and prints the
// host's answers from "response/#", "connect/#" and "jsonStatus/#". Answers
// about a sub-device may be sealed with that device's own key: give it as
// an extra key to open them.
//
// devsim bus role: a board process (CAN or RS-485 service, web front end,
// panel) on the local broker (127.0.0.1:1883). It publishes on its topic the
// sent JSON as the plaintext of a bus payload {"mac","sub","mid","plaintext"}
// (on "/jsonStatus..." and "/jsonRequest..." the JSON itself) in a package
// envelope ("cid" its mac, "tcid", "i" 0 with its key, 1 the
// default key, 2 the payload as it is), and prints everything published on
// the broker ("#"), opened with its keys where it can.
#include <MQTTAsync.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "devsim.h"

namespace {

// Completion of one asynchronous call, waited on by the caller.
struct done_t {
  std::mutex mu;
  std::condition_variable cv;
  int state = 0;  // 0 pending, 1 success, -1 failure
  std::string why;

  void set(int s, const std::string& w) {
    std::lock_guard<std::mutex> lock(mu);
    state = s;
    why = w;
    cv.notify_all();
  }
  bool wait(int ms, std::string* err) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return state != 0; });
    if (state == 1) return true;
    *err = state == 0 ? "no answer from the broker" : why;
    return false;
  }
};

void on_ok(void* ctx, MQTTAsync_successData*) { static_cast<done_t*>(ctx)->set(1, ""); }
void on_fail(void* ctx, MQTTAsync_failureData* d) {
  std::string why = "failed, code " + std::to_string(d ? d->code : 0);
  if (d && d->message) why += std::string(": ") + d->message;
  static_cast<done_t*>(ctx)->set(-1, why);
}

class cloud_role_t : public devsim_role_t {
 public:
  using devsim_role_t::devsim_role_t;
  ~cloud_role_t() override { stop(); }

  bool start(std::string* err) override {
    std::string uri = "tcp://" + cfg_.broker;
    std::string id = "devsim-" + std::to_string(getpid()) + "-" + cfg_.name;
    if (MQTTAsync_create(&client_, uri.c_str(), id.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
            MQTTASYNC_SUCCESS ||
        MQTTAsync_setCallbacks(client_, this, &cloud_role_t::lost, &cloud_role_t::arrived, nullptr) !=
            MQTTASYNC_SUCCESS) {
      *err = "cannot create an MQTT client for " + uri;
      return false;
    }
    MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
    opts.keepAliveInterval = 30;
    opts.cleansession = 1;
    opts.connectTimeout = 5;
    opts.onSuccess = on_ok;
    opts.onFailure = on_fail;
    opts.context = &connected_;
    if (MQTTAsync_connect(client_, &opts) != MQTTASYNC_SUCCESS || !connected_.wait(8000, err)) {
      *err = "connect to " + uri + ": " + (err->empty() ? "refused" : *err);
      return false;
    }
    const bool bus = cfg_.kind == "bus";
    char* topics[] = {const_cast<char*>(bus ? "#" : "response/#"), const_cast<char*>("connect/#"),
                      const_cast<char*>("jsonStatus/#")};
    int qos[] = {1, 1, 1};
    const int ntopics = bus ? 1 : 3;
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    ro.onSuccess = on_ok;
    ro.onFailure = on_fail;
    ro.context = &subscribed_;
    if (MQTTAsync_subscribeMany(client_, ntopics, topics, qos, &ro) != MQTTASYNC_SUCCESS || !subscribed_.wait(5000, err)) {
      *err = "subscribe on " + uri + ": " + *err;
      return false;
    }
    if (!cfg_.quiet && bus)
      devsim_print("[" + cfg_.name + "] board process on " + uri + " as " + cfg_.mac);
    else if (!cfg_.quiet)
      devsim_print("[" + cfg_.name + "] cloud on " + uri + ", home " + cfg_.home +
                   (cfg_.dev.empty() ? std::string() : ", device " + cfg_.dev));
    return true;
  }

  bool send(const std::string& inner, int i, std::string* err) override {
    if (cfg_.kind == "bus") return send_bus(inner, i, err);
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = cfg_.mac;
    opt.tcid = cfg_.home;  // a request for the home (empty or the home MAC is accepted)
    opt.msg_id = ++msg_id_;
    std::string wire;
    if (!devsim_seal(inner, opt, cfg_.key, cfg_.default_key, &wire, err)) return false;
    std::string topic = "request/" + cfg_.home + (cfg_.dev.empty() ? std::string() : "/" + cfg_.dev);
    devsim_print("[" + cfg_.name + "] -> " + topic + " " +
                 (i == kDevsimPlain ? std::string("plain") : "i=" + std::to_string(i)) + " " + inner);
    return publish(topic, wire, err);
  }

  // A bus payload around `inner` in a package envelope on the role's topic.
  bool send_bus(const std::string& inner, int i, std::string* err) {
    if (cfg_.topic.empty()) return *err = "the bus role needs a topic (topic=T)", false;
    return send_as(cfg_.topic, cfg_.mac, cfg_.key, inner, i, err);
  }

  bool send_as(const std::string& topic, const std::string& cid, const std::string& key, const std::string& inner,
               int i, std::string* err) override {
    if (cfg_.kind != "bus") return devsim_role_t::send_as(topic, cid, key, inner, i, err);
    // Status reports and requests carry their body itself; everything else
    // a bus payload around it.
    const bool bare = topic.rfind("/jsonStatus", 0) == 0 || topic.rfind("/jsonRequest", 0) == 0;
    std::string payload = bare ? inner
                               : R"({"mac":")" + cid + R"(","sub":")" + cfg_.dev + R"(","mid":")" + cfg_.mid +
                                     R"(","plaintext":)" + inner + "}";
    devsim_seal_t opt;
    opt.i = i;
    opt.cid = cid;
    opt.tcid = cfg_.tcid;
    std::string wire;
    if (!devsim_seal(payload, opt, key, cfg_.default_key, &wire, err)) return false;
    if (!cfg_.quiet)
      devsim_print("[" + cfg_.name + "] -> " + topic + " " +
                   (i == kDevsimPlain ? std::string("plain") : "i=" + std::to_string(i)) + " " + payload);
    return publish(topic, wire, err);
  }

  bool publish(const std::string& topic, std::string& wire, std::string* err) {
    MQTTAsync_responseOptions ro = MQTTAsync_responseOptions_initializer;
    MQTTAsync_message msg = MQTTAsync_message_initializer;
    msg.payload = wire.data();
    msg.payloadlen = static_cast<int>(wire.size());
    msg.qos = 1;
    int rc = MQTTAsync_sendMessage(client_, topic.c_str(), &msg, &ro);
    if (rc == MQTTASYNC_SUCCESS) rc = MQTTAsync_waitForCompletion(client_, ro.token, 5000);
    if (rc != MQTTASYNC_SUCCESS) {
      *err = "publish on " + topic + " failed, code " + std::to_string(rc);
      return false;
    }
    return true;
  }

  void stop() override {
    if (!client_) return;
    if (MQTTAsync_isConnected(client_)) {
      MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
      d.timeout = 1000;
      MQTTAsync_disconnect(client_, &d);
      for (int k = 0; k < 20 && MQTTAsync_isConnected(client_); ++k) usleep(50 * 1000);
    }
    MQTTAsync_destroy(&client_);
    client_ = nullptr;
  }

 private:
  static void lost(void* ctx, char* cause) {
    auto* self = static_cast<cloud_role_t*>(ctx);
    devsim_print("[" + self->cfg_.name + "] connection to the broker lost" + (cause ? std::string(": ") + cause : ""));
  }

  static int arrived(void* ctx, char* topic, int, MQTTAsync_message* m) {
    auto* self = static_cast<cloud_role_t*>(ctx);
    std::string text(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    bool stale = m->retained != 0;
    std::string where = std::string(topic) + (stale ? " (retained)" : "");
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    self->received(where, text, stale);
    return 1;
  }

  void received(const std::string& where, const std::string& text, bool stale) {
    std::vector<std::string> keys{cfg_.key};
    keys.insert(keys.end(), cfg_.extra_keys.begin(), cfg_.extra_keys.end());
    devsim_received_t r;
    r.role = cfg_.name;
    r.from = where;
    r.stale = stale;
    std::string err;
    if (!devsim_open(text, keys, cfg_.default_key, &r.pkt, &err)) {
      if (!cfg_.quiet) devsim_print("[" + cfg_.name + "] <- " + where + " cannot open (" + err + "): " + text);
      return;
    }
    std::string i = r.pkt.i == kDevsimPlain ? "plain" : "i=" + std::to_string(r.pkt.i);
    if (!cfg_.quiet) devsim_print("[" + cfg_.name + "] <- " + where + " " + i + " " + r.pkt.inner);
    inbox_->push(std::move(r));
  }

  MQTTAsync client_ = nullptr;
  // Completions of the start-up calls; members, so a late callback never
  // touches a finished stack frame.
  done_t connected_, subscribed_;
  std::atomic<long long> msg_id_{0};
};

}  // namespace

std::unique_ptr<devsim_role_t> devsim_cloud_role(const devsim_role_cfg_t& cfg, devsim_inbox_t* inbox) {
  return std::make_unique<cloud_role_t>(cfg, inbox);
}
