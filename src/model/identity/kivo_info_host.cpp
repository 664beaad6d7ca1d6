// Accessors of the home settings (location, network id, order id, Wi-Fi
// credentials), persisted by key, and of the app-set backup and restart
// settings, held in memory only.
#include <cstring>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"

using namespace kivo_info_detail;
using H = kivo_host_settings_t;
using A = app_ins_info_t;

// Each home setting is saved under its own key, with "domain" for APIDomain. These are the keys
// load_persisted reads, so values set here come back after a restart.
std::string product_get_province() { return get_text(HOST, &H::province); }
int product_set_province(const char* v) { return set_text_saved(HOST, &H::province, v, "province", true); }
std::string product_get_city() { return get_text(HOST, &H::city); }
int product_set_city(const char* v) { return set_text_saved(HOST, &H::city, v, "city", true); }
std::string product_get_APIDomain() { return get_text(HOST, &H::APIDomain); }
int product_set_APIDomain(const char* v) { return set_text_saved(HOST, &H::APIDomain, v, "domain", true); }
std::string product_get_lng() { return get_text(HOST, &H::lng); }
int product_set_lng(const char* v) { return set_text_saved(HOST, &H::lng, v, "lng", true); }
std::string product_get_lat() { return get_text(HOST, &H::lat); }
int product_set_lat(const char* v) { return set_text_saved(HOST, &H::lat, v, "lat", true); }
std::string product_get_orderID() { return get_text(HOST, &H::orderID); }
int product_set_orderID(const char* v) { return set_text_saved(HOST, &H::orderID, v, "orderID", true); }
std::string product_get_ssid() { return get_text(HOST, &H::ssid); }
int product_set_ssid(const char* v) { return set_text_saved(HOST, &H::ssid, v, "ssid", true); }
std::string product_get_wifiPsw() { return get_text(HOST, &H::wifiPsw); }
int product_set_wifiPsw(const char* v) { return set_text_saved(HOST, &H::wifiPsw, v, "wifiPsw", true); }
uint32_t product_get_GnetID() { return get_value(HOST, &H::GnetID); }
int product_set_GnetID(uint32_t id) { return set_number_saved(HOST, &H::GnetID, id, "GnetID"); }

// One lock covers the whole copy, so all fields come from the same moment, unlike several single
// getters called in a row.
int product_get_host_settings(kivo_host_settings_t* out) {
  if (!out) {
    KIVO_LOG_INVALID_ARG("out");
    return -2;
  }
  std::lock_guard<std::mutex> g(state().lock);
  *out = state().host;
  return 0;
}

// ---- app-set backup and restart ----------------------------------------------

int32_t product_get_cloud_backup_sw() { return get_value(INS, &A::cloud_backup_sw); }
// The backup and restart settings are not saved by key and are not loaded at start.
// product_info_reset puts back the defaults of app_ins_info_t, for example interval 90, month and
// day 1, and restore_download 3.
int product_set_cloud_backup_sw(int32_t sw) { return set_value(INS, &A::cloud_backup_sw, sw); }
int32_t product_get_restart_sw() { return get_value(INS, &A::restart_timer_sw); }
int product_set_restart_sw(int32_t sw) { return set_value(INS, &A::restart_timer_sw, sw); }
int32_t product_get_restart_interval() { return get_value(INS, &A::host_restart_interval); }
int product_set_restart_interval(int32_t interval) { return set_value(INS, &A::host_restart_interval, interval); }
std::string product_get_cloud_backup_time() { return get_text(INS, &A::cloud_backup_time); }
int product_set_cloud_backup_timer(const char* time_text) {
  return set_text(INS, &A::cloud_backup_time, time_text, "cloud_backup_time");
}
int32_t product_get_restore_download() { return get_value(INS, &A::restore_download); }
int product_set_restore_download(int32_t st) { return set_value(INS, &A::restore_download, st); }

namespace {

// An exact, case-sensitive match that returns nullptr for any other key. The key must be non-null,
// which both callers check first.
int32_t A::* restart_field(const char* key) {
  if (std::strcmp(key, "month") == 0) return &A::restart_month;
  if (std::strcmp(key, "day") == 0) return &A::restart_day;
  if (std::strcmp(key, "hour") == 0) return &A::restart_hour;
  if (std::strcmp(key, "minutes") == 0) return &A::restart_minutes;
  return nullptr;
}

}  // namespace

int product_get_restart_time_info(const char* key) {
  if (!key) {
    KIVO_LOGW("key_string is null\n");
    return -1;
  }
  int32_t A::*field = restart_field(key);
  if (!field) {
    KIVO_LOGW("key_string is error type -->%s\n", key);
    return -1;
  }
  // Returns the stored value itself.
  return get_value(INS, field);
}

int product_set_restart_time(const char* key, int32_t value) {
  if (!key) {
    KIVO_LOGW("key_string is null\n");
    return -1;
  }
  int32_t A::*field = restart_field(key);
  if (!field) {
    KIVO_LOGW("key_string is error type -->%s\n", key);
    return 0;
  }
  // The value is stored as given, with no range check for month, day, hour or minutes.
  return set_value(INS, field, value);
}
