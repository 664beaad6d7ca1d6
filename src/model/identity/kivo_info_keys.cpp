// The host's own secrets: the random AES key, the local broker user and
// password, and the Redis password. Each is made once, saved, and kept until a
// factory reset.
//
// A broker password is saved only after the broker took it: the user and
// password are validated, the password tool runs argv-style and the broker is
// restarted; when any step fails nothing is saved and the next start tries
// again, so the host never holds a password its own broker refuses.
#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_file_tools.h"
#include "runtime/codec/kivo_md5.h"
#include "runtime/codec/kivo_random.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_shell.h"

using namespace kivo_info_detail;
using R = kivo_dev_info_t;

namespace {

bool all_of(const std::string& s, size_t len, bool (*ok)(char)) {
  if (s.size() != len) return false;
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool broker_user_valid(const std::string& u) { return all_of(u, 16, is_alnum); }
bool broker_password_valid(const std::string& p) { return all_of(p, 32, is_lower_hex); }

// Loads `key` into `field`; when a value is there, logs it and returns true.
template <size_t N>
bool load_existing(const char* key, char (R::*field)[N], const char* name) {
  char buf[N] = {};
  if (kivo_info_load(key, buf, N, TYPE_STRING) != 0 || buf[0] == '\0') return false;
  (void)set_text(REC, field, buf, name);
  KIVO_LOGI("%s is already exists! -> %s\n", name, kivo_mask_secret(buf).c_str());
  return true;
}

void save_text(const char* key, const std::string& v) {
  (void)kivo_info_save(key, v.c_str(), static_cast<int>(v.size()), TYPE_STRING);
}

// Copies `src` to `dst` through memory (atomic replace). The content of `dst`
// is `src` followed by `extra`; a missing `src` is logged and treated as empty.
int copy_config(const std::string& src, const std::string& dst, const std::string& extra) {
  std::string body;
  if (kivo_file_read_string(src.c_str(), &body) != 0) {
    KIVO_LOGW("%s read fail\n", src.c_str());
    body.clear();
  }
  if (!extra.empty() && !body.empty() && body.back() != '\n') body += '\n';
  body += extra;
  KIVO_LOGI("cp %s %s\n", src.c_str(), dst.c_str());
  return kivo_file_write_atomic(dst.c_str(), body.data(), body.size());
}

// Creates an empty file when missing (existing content is kept). 0 or -1.
int ensure_file(const std::string& path) {
  kivo_fd_t fd(open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  return fd.valid() ? 0 : -1;
}

// Limits of the broker and Redis commands run while the key-generation lock
// is held: a password file update is instant, a service restart takes a few
// seconds on the board; neither may hold the next key setter for minutes.
constexpr int kPasswdTimeoutMs = 10000;
constexpr int kRestartTimeoutMs = 30000;

int restart_service(const char* name) {
  int rc = kivo_run_argv({"systemctl", "restart", name}, nullptr, kRestartTimeoutMs);
  if (rc != 0) KIVO_LOGW("systemctl restart %s failed (%d)\n", name, rc);
  return rc == 0 ? 0 : -1;
}

// Installs user/password in the broker's password file and restarts it.
int install_broker_password(const std::string& user, const std::string& psw) {
  const std::string configs = kivo_path(KIVO_PATH_CONFIGS_DIR);
  (void)create_directories(configs.c_str());
  if (copy_config(kivo_path_join(KIVO_PATH_ETC, "/mosquitto.conf"), configs + "/mosquitto.conf", "") != 0)
    KIVO_LOGW("%s/mosquitto.conf write fail\n", configs.c_str());
  const std::string passwd = configs + "/mqtt_passwd";
  if (ensure_file(passwd) != 0) {
    KIVO_LOGW("%s create fail\n", passwd.c_str());
    return -1;
  }
  int rc = kivo_run_argv({"mosquitto_passwd", "-b", passwd, user, psw}, nullptr, kPasswdTimeoutMs);
  if (rc != 0) {
    KIVO_LOGW("mosquitto_passwd failed (%d)\n", rc);
    return -1;
  }
  return restart_service("mosquitto");
}

}  // namespace

int generate_random_string(char* buf, int n) {
  if (!buf || n < 0) {
    KIVO_LOG_INVALID_ARG(!buf ? "buf" : "n");
    return -2;
  }
  (void)random_key_create(buf, n);
  buf[n] = '\0';
  return 0;
}

int product_set_random_key() {
  std::lock_guard<std::mutex> p(state().persist);
  if (load_existing("randomkey", &R::random_key, "randomkey")) return -1;
  char key[17] = {};
  (void)random_key_create(key, 16);
  (void)set_text(REC, &R::random_key, key, "random_key");
  save_text("randomkey", key);
  return 0;
}

int product_set_mqttuser() {
  std::lock_guard<std::mutex> p(state().persist);
  if (load_existing("mqttUser", &R::mqttUser, "mqttUser")) return -1;
  std::string user = get_text(REC, &R::host_mac_str);
  if (!broker_user_valid(user)) {
    KIVO_LOGW("mqttUser %s is invalid\n", user.c_str());
    return -1;
  }
  (void)set_text(REC, &R::mqttUser, user.c_str(), "mqttUser");
  save_text("mqttUser", user);
  return 0;
}

int product_set_mqttpsw() {
  std::lock_guard<std::mutex> p(state().persist);
  if (load_existing("mqttPsw", &R::mqttPsw, "mqttPsw")) return -1;
  std::string user = get_text(REC, &R::mqttUser);
  if (!broker_user_valid(user)) {
    KIVO_LOGW("mqttUser %s is invalid\n", user.c_str());
    return -1;
  }
  char salt[7];
  (void)generate_random_string(salt, 6);
  std::string seed = get_text(REC, &R::random_key) + salt;
  char psw[33] = {};
  md5_to_hex_string_small(seed.c_str(), psw);
  if (!broker_password_valid(psw)) {
    KIVO_LOGW("mqttPsw digest failed\n");
    return -1;
  }
  KIVO_LOGI("mqttPsw is %s\n", kivo_mask_secret(psw).c_str());
  if (install_broker_password(user, psw) != 0) return -1;
  (void)set_text(REC, &R::mqttPsw, psw, "mqttPsw");
  save_text("mqttPsw", psw);
  return 0;
}

int product_set_redispsw() {
  std::lock_guard<std::mutex> p(state().persist);
  if (load_existing("redisPsw", &R::redisPsw, "redisPsw")) return -1;
  std::string psw = get_text(REC, &R::mqttPsw);
  if (!broker_password_valid(psw)) {
    KIVO_LOGW("redisPsw source is invalid: %s\n", kivo_mask_secret(psw).c_str());
    return -1;
  }
  const std::string configs = kivo_path(KIVO_PATH_CONFIGS_DIR);
  (void)create_directories(configs.c_str());
  const std::string conf = configs + "/redis.conf";
  if (copy_config(kivo_path_join(KIVO_PATH_ETC, "/redis.conf"), conf, "requirepass " + psw + "\n") != 0) {
    KIVO_LOGW("%s write fail\n", conf.c_str());
    return -1;
  }
  if (restart_service("redis") != 0) return -1;
  (void)set_text(REC, &R::redisPsw, psw.c_str(), "redisPsw");
  save_text("redisPsw", psw);
  return 0;
}

int reset_host_randomkey_psw() {
  {
    std::lock_guard<std::mutex> g(state().lock);
    R& r = state().rec;
    std::memset(r.random_key, 0, sizeof r.random_key);
    std::memset(r.mqttUser, 0, sizeof r.mqttUser);
    std::memset(r.mqttPsw, 0, sizeof r.mqttPsw);
    std::memset(r.redisPsw, 0, sizeof r.redisPsw);
  }
  (void)product_set_random_key();
  (void)product_set_mqttuser();
  (void)product_set_mqttpsw();
  (void)product_set_redispsw();
  return 0;
}
