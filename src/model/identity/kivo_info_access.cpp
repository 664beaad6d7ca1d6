// The plain accessors of the identity record: read-only texts, servers, model,
// state flags, activation, home binding and keys. Each takes the module lock
// for a short copy; setters that persist save only when the value changed.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"
#include "runtime/kivo_clock.h"

using namespace kivo_info_detail;
using R = kivo_dev_info_t;

// ---- read-only fields ------------------------------------------------------

std::string product_get_hid() { return get_text(REC, &R::hid); }
// Each getter returns a copy taken under the module lock, so the text stays valid whatever later
// setters do.
std::string product_get_hidver() { return get_text(REC, &R::hidver); }
std::string product_get_version() { return get_text(REC, &R::version); }
std::string product_get_protocol_ver() { return get_text(REC, &R::protocol_ver); }
std::string product_get_default_key() { return get_text(REC, &R::default_key); }
std::string product_get_product_name() { return get_text(REC, &R::product_name); }
std::string product_get_homeHost_mid_str() { return get_text(REC, &R::homeHostMid_str); }
std::string product_get_reportclientID() { return get_text(REC, &R::reportclientID); }
uint8_t product_get_ReportFreq() { return get_value(REC, &R::ReportFreq); }

// ---- servers ---------------------------------------------------------------

namespace {

// Sets host and port together; a host that does not fit refuses both.
template <size_t N>
int set_server(char (R::*host_field)[N], uint16_t R::*port_field, const char* host, uint16_t port,
               const char* what) {
  // A null host is an argument error (-2). A host that does not fit returns -1 before anything
  // changes, so host and port are never set apart.
  if (!host) {
    KIVO_LOG_INVALID_ARG(what);
    return -2;
  }
  if (fitting_length<N>(host, what) < 0) return -1;
  (void)set_text(REC, host_field, host, what);
  // Nothing is saved by key here. load_persisted reads no tcp or dat key, so these servers go back
  // to the built-in record on each start.
  return set_value(REC, port_field, port);
}

}  // namespace

std::string product_get_tcp_host() { return get_text(REC, &R::tcphost); }
uint16_t product_get_tcp_port() { return get_value(REC, &R::tcpport); }
int product_set_tcp_server_info(const char* host, uint16_t port) {
  return set_server(&R::tcphost, &R::tcpport, host, port, "tcphost");
}

std::string product_get_dat_host() { return get_text(REC, &R::dathost); }
uint16_t product_get_dat_port() { return get_value(REC, &R::datport); }
int product_set_dat_server_info(const char* host, uint16_t port) {
  return set_server(&R::dathost, &R::datport, host, port, "dathost");
}

std::string product_get_dis_host() { return get_text(REC, &R::dishost); }
uint16_t product_get_dis_port() { return get_value(REC, &R::disport); }
// Unlike set_server, host and port are set independently. A null or empty host keeps the old host,
// and port 0 keeps the old port. Only an oversized host returns -1, and then nothing changes.
int product_set_dis_server_info(const char* host, uint16_t port) {
  if (host && fitting_length<sizeof(R::dishost)>(host, "dishost") < 0) return -1;
  if (host && *host) (void)set_text_saved(REC, &R::dishost, host, "dishost", true);
  if (port != 0) (void)set_number_saved(REC, &R::disport, port, "disport");
  return 0;
}

std::string product_get_nlu_host() { return get_text(REC, &R::nluhost); }
uint16_t product_get_nlu_port() { return get_value(REC, &R::nluport); }
// The function returns 0 whether or not anything was stored.
int product_set_nlu_server_info(const char* host, uint16_t port) {
  if (host && fitting_length<sizeof(R::nluhost)>(host, "nluhost") < 0) return -1;
  const bool given = host && *host && port != 0;
  // Once nluinfo_flag is 1, a call with a null host or port 0 is ignored entirely. Example: flag
  // 1, host "a", port 0 returns 0 and sets nothing. Flag 1, host "", port 5000 is not ignored: the
  // port is saved and the host is kept.
  if (get_value(REC, &R::nluinfo_flag) == 1 && (!host || port == 0)) {
    KIVO_LOGI("nluinfo has been gotten from dis server\n");
    return 0;
  }
  // The flag is saved only for a complete pair, meaning a non-empty host and a non-zero port.
  // Partial calls update just the part they give.
  if (given) (void)set_number_saved(REC, &R::nluinfo_flag, int32_t{1}, "nluinfo_flag");
  if (host && *host) (void)set_text_saved(REC, &R::nluhost, host, "nluhost", true);
  if (port != 0) (void)set_number_saved(REC, &R::nluport, port, "nluport");
  return 0;
}

// ---- model and state ---------------------------------------------------------

uint32_t product_get_mid() { return get_value(REC, &R::mid); }
std::string product_get_mid_str() { return get_text(REC, &R::mid_str); }

// Example: mid 0x1a2b gives "1a2b". Eight hex digits plus the terminator do not fit the 8-byte
// mid_str. So mids from 0x10000000 up return -1 and change neither field.
int product_set_mid(uint32_t mid) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", mid);
  if (fitting_length<sizeof(R::mid_str)>(text, "mid_str") < 0) return -1;
  (void)set_text(REC, &R::mid_str, text, "mid_str");
  return set_value(REC, &R::mid, mid);
}

// Sets only the text. mid is not derived from it, so the two can disagree.
int product_set_mid_str(const char* text) { return set_text(REC, &R::mid_str, text, "mid_str"); }

uint32_t product_get_MidType() { return get_value(REC, &R::MidType); }
int product_set_MidType(uint32_t type) { return set_value(REC, &R::MidType, type); }

// Lower-case hex without leading zeros, for example 0x0102 gives "102". Any 32-bit value fits the
// 16-byte field.
int product_set_dev_protocol_ver(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", v);
  return set_text(REC, &R::protocol_ver, text, "protocol_ver");
}

uint8_t product_get_server_state() { return get_value(REC, &R::server_state); }
int product_set_server_state(uint8_t state) { return set_value(REC, &R::server_state, state); }
uint8_t product_get_server_time_enable() { return get_value(REC, &R::server_time_enable); }
int product_set_server_time_enable(uint8_t enable) { return set_value(REC, &R::server_time_enable, enable); }
uint8_t product_get_time_calibration() { return get_value(REC, &R::time_calibration); }
int product_set_time_calibration(uint8_t state) { return set_value(REC, &R::time_calibration, state); }
uint8_t product_get_fastconCnt() { return get_value(REC, &R::fastconCnt); }
int product_set_fastconCnt(uint8_t cnt) { return set_value(REC, &R::fastconCnt, cnt); }

uint8_t product_get_match_status() { return get_value(REC, &R::is_matched); }
namespace {
// Told whenever the match status is set, for the threads that wait for it.
std::mutex g_match_lock;
// g_match_lock guards only the waiting. The status itself sits in the record behind the module
// lock.
std::condition_variable g_match_cv;
}  // namespace

int product_set_match_status(uint8_t state) {
  KIVO_LOGI("host match status change to %d\n", state);
  const int rc = set_value(REC, &R::is_matched, state);
  { std::lock_guard<std::mutex> g(g_match_lock); }
  g_match_cv.notify_all();
  return rc;
}

bool product_wait_matched(int64_t ms) {
  std::unique_lock<std::mutex> l(g_match_lock);
  // The predicate is checked before any wait, so an already matched host returns true at once. It
  // takes the module lock while g_match_lock is held. The setter never holds both locks together,
  // so the two cannot wait on each other.
  return kivo_clock_wait_for(g_match_cv, l, ms, [] { return product_get_match_status() == 1; });
}

int32_t product_get_active_status() { return get_value(REC, &R::is_actived); }
// Saved under "active", the key load_persisted reads into is_actived.
int product_set_active_status(int32_t state) { return set_number_saved(REC, &R::is_actived, state, "active"); }

uint8_t product_get_net_status() { return get_value(REC, &R::is_connected); }
int product_set_net_status(uint8_t state) { return set_value(REC, &R::is_connected, state); }

int32_t product_get_activation() { return get_value(REC, &R::is_activation); }
int product_set_activation(int32_t flag, int persist) {
  // The range is checked before any lock is taken.
  if (flag < 0 || flag > 2) {
    KIVO_LOGW("activation flag %d is out of range\n", flag);
    return -1;
  }
  info_state& s = state();
  // persist keeps other savers from writing between the store and the save. The module lock is
  // released first, so readers do not wait on the file write. With persist 0 only memory changes.
  std::lock_guard<std::mutex> p(s.persist);
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.rec.is_activation = flag;
  }
  if (persist) (void)kivo_info_save("activation", &flag, sizeof flag, TYPE_NUMBER);
  return 0;
}

int32_t product_get_homeId() { return get_value(REC, &R::homeId); }
int product_set_homeId(int32_t id) { return set_number_saved(REC, &R::homeId, id, "homeId"); }

bool product_get_resotre_status() { return get_value(REC, &R::hostRestoreStatus); }
// Memory only: no key is saved or loaded for the restore status.
int product_set_resotre_status(bool status) { return set_value(REC, &R::hostRestoreStatus, status); }

// ---- keys and MACs -------------------------------------------------------------

std::string product_get_Gnetkey() { return get_text(REC, &R::Gnetkey); }
// Does not update is_matched or call host_gnetkey_set; link_host_record does both, only at
// start-up.
int product_set_Gnetkey(const char* key) { return set_text_saved(REC, &R::Gnetkey, key, "Gnetkey", false); }

std::string product_get_home_key() { return get_text(REC, &R::home_key); }
int product_set_home_key(const char* key) { return set_text_saved(REC, &R::home_key, key, "homeKey", true); }

std::string product_get_mac_str() { return get_text(REC, &R::home_mac_str); }
int product_set_mac_str(const char* mac) { return set_text_saved(REC, &R::home_mac_str, mac, "homeMac", true); }

std::string product_get_host_mac_str() { return get_text(REC, &R::host_mac_str); }
// Copies exactly 6 bytes, so `out` must hold at least that many.
int product_get_host_mac(uint8_t* out) {
  if (!out) {
    KIVO_LOG_INVALID_ARG("out");
    return -2;
  }
  std::lock_guard<std::mutex> g(state().lock);
  std::memcpy(out, state().rec.host_mac, sizeof state().rec.host_mac);
  return 0;
}

std::string product_get_bssid_str() { return get_text(REC, &R::bssid_str); }
// `b` must point to 6 bytes. The 12 hex digits fit bssid_str, and the value is kept in memory
// only.
int product_set_bssid_str(const uint8_t* b) {
  if (!b) {
    KIVO_LOG_INVALID_ARG("bssid");
    return -2;
  }
  char text[13];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return set_text(REC, &R::bssid_str, text, "bssid");
}

std::string product_get_LwIP_ip() { return get_text(REC, &R::LwIP_ip); }
std::string product_get_random_key() { return get_text(REC, &R::random_key); }
std::string product_get_mqttuser() { return get_text(REC, &R::mqttUser); }
std::string product_get_mqttpsw() { return get_text(REC, &R::mqttPsw); }
std::string product_get_redispsw() { return get_text(REC, &R::redisPsw); }
