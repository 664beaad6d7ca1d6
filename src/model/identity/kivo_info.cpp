// Identity store start-up: installs the built-in record, reads the network
// identity, makes or loads the keys and broker passwords, and loads the
// persisted settings. Also the module state and the links to other services.
#include <cstring>

#include "model/identity/kivo_info.h"
#include "model/identity/kivo_info_state.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_system.h"

namespace kivo_info_detail {

// Function-local static: the one module state is built on the first call and shared by every file
// of the identity store through this accessor.
info_state& state() {
  static info_state s;
  return s;
}

}  // namespace kivo_info_detail

using namespace kivo_info_detail;

namespace {

// hidver: the text between the first "V" of hid and the following ".img".
void derive_hidver(kivo_dev_info_t* rec) {
  // Zeroing first leaves hidver empty when hid has no "V" or no ".img" after it, and keeps the
  // copy below terminated.
  std::memset(rec->hidver, 0, sizeof rec->hidver);
  const char* v = std::strchr(rec->hid, 'V');
  if (!v) return;
  const char* end = std::strstr(v + 1, ".img");
  if (!end) return;
  // Example: hid "ABC_V1.2.3.img" gives the five characters "1.2.3". Longer texts are cut to fit
  // hidver with its terminator, which is 7 characters for the 8-byte field.
  size_t n = static_cast<size_t>(end - (v + 1));
  if (n >= sizeof rec->hidver) n = sizeof rec->hidver - 1;
  std::memcpy(rec->hidver, v + 1, n);
}

// Two attempts two seconds apart. When the identity MAC still cannot be taken, the board is
// rebooted instead of running on without one.
void set_up_host_mac() {
  if (product_set_host_mac() == 0) return;
  KIVO_LOGW("host mac set fail!\n");
  kivo_clock_sleep_ms(2000);
  if (product_set_host_mac() == 0) return;
  KIVO_LOGW("host mac set fail on second times,it will reboot now!\n");
  kivo_reboot();
}

template <size_t N>
void load_text(const char* key, char (kivo_dev_info_t::*field)[N]) {
  // Loads into a zeroed local buffer first, so a failed load leaves the field unchanged. The
  // module lock is held only for the copy, not during the load.
  char buf[N] = {};
  if (kivo_info_load(key, buf, N, TYPE_STRING) != 0) return;
  std::lock_guard<std::mutex> g(state().lock);
  std::memcpy(state().rec.*field, buf, N);
}

template <size_t N>
void load_host_text(const char* key, char (kivo_host_settings_t::*field)[N]) {
  char buf[N] = {};
  if (kivo_info_load(key, buf, N, TYPE_STRING) != 0) return;
  std::lock_guard<std::mutex> g(state().lock);
  std::memcpy(state().host.*field, buf, N);
}

// Generic over the record, chosen by the info_state member pointer `rec`, and over the numeric
// field. The load size is the field's own size.
template <class R, class T>
void load_number(const char* key, R info_state::*rec, T R::*field) {
  T v{};
  if (kivo_info_load(key, &v, sizeof v, TYPE_NUMBER) != 0) return;
  std::lock_guard<std::mutex> g(state().lock);
  (state().*rec).*field = v;
}

// Each key is loaded on its own. A missing or unreadable key keeps the value the field already
// holds, such as the built-in dishost or nluhost.
void load_persisted() {
  load_text("Gnetkey", &kivo_dev_info_t::Gnetkey);
  load_text("dishost", &kivo_dev_info_t::dishost);
  load_number("disport", REC, &kivo_dev_info_t::disport);
  load_number("homeId", REC, &kivo_dev_info_t::homeId);
  load_number("active", REC, &kivo_dev_info_t::is_actived);
  load_number("nluport", REC, &kivo_dev_info_t::nluport);
  load_text("nluhost", &kivo_dev_info_t::nluhost);
  load_host_text("province", &kivo_host_settings_t::province);
  load_host_text("city", &kivo_host_settings_t::city);
  load_host_text("domain", &kivo_host_settings_t::APIDomain);
  load_host_text("lng", &kivo_host_settings_t::lng);
  load_host_text("lat", &kivo_host_settings_t::lat);
  load_number("GnetID", HOST, &kivo_host_settings_t::GnetID);
  int32_t activation = 0;
  // A stored activation outside 0..2, or a failed load, sets 0 and saves it (persist = 1), so the
  // parameter file then holds a valid value.
  if (kivo_info_load("activation", &activation, sizeof activation, TYPE_NUMBER) == 0 && activation >= 0 &&
      activation <= 2) {
    (void)product_set_activation(activation, 0);
  } else {
    (void)product_set_activation(0, 1);
  }
  load_host_text("orderID", &kivo_host_settings_t::orderID);
  load_number("nluinfo_flag", REC, &kivo_dev_info_t::nluinfo_flag);
  load_text("homeMac", &kivo_dev_info_t::home_mac_str);
  load_text("homeKey", &kivo_dev_info_t::home_key);
  load_host_text("ssid", &kivo_host_settings_t::ssid);
  load_host_text("wifiPsw", &kivo_host_settings_t::wifiPsw);
}

// Copies the hooks and the network key under the lock and calls the hooks after releasing it. A
// hook that calls back into these accessors therefore cannot deadlock on the non-recursive mutex.
void link_host_record() {
  kivo_info_hooks_t hooks;
  std::string gnetkey;
  {
    std::lock_guard<std::mutex> g(state().lock);
    hooks = state().hooks;
    gnetkey = state().rec.Gnetkey;
    // Any non-empty persisted Gnetkey counts as matched into a home, so is_matched becomes 1.
    state().rec.is_matched = gnetkey.empty() ? 0 : 1;
  }
  if (!hooks.host_gnetkey_set || hooks.host_gnetkey_set(gnetkey.c_str()) != 0)
    KIVO_LOGW("host record gnetkey not set (registry not available)\n");
  static const struct {
    uint32_t capacity;
    const char* failure;
  } lists[] = {
      {100, "host_list->list_can_linking  init fail"},
      {200, "host_list->list_485_linking  init fail"},
      {300, "host_list->subLinkingList  init fail"},
  };
  // Creates lists 0, 1 and 2 with capacities 100, 200 and 300. A missing hook or a failed create
  // only logs, and start-up goes on.
  for (int i = 0; i < 3; ++i) {
    if (!hooks.linking_list_create || hooks.linking_list_create(i, lists[i].capacity) != 0)
      KIVO_LOGW("%s\n", lists[i].failure);
  }
}

}  // namespace

// link_host_record reads the hooks once during product_set_info, so hooks installed later are not
// used for the linking lists.
void product_info_set_hooks(const kivo_info_hooks_t& hooks) {
  std::lock_guard<std::mutex> g(state().lock);
  state().hooks = hooks;
}

int product_set_info(const kivo_dev_info_t* info) {
  if (!info) {
    KIVO_LOG_INVALID_ARG("product_info");
    return -2;
  }
  {
    std::lock_guard<std::mutex> g(state().lock);
    // The whole record is replaced and hidver is derived under the same lock, so no reader sees
    // the new hid with an old hidver.
    state().rec = *info;
    derive_hidver(&state().rec);
  }
  // The order matters. The identity MAC comes before the keys because the broker user is taken
  // from host_mac_str. The broker password needs that user and the random key. The Redis password
  // is copied from the broker password.
  if (product_set_LwIP_ip(1) != 0) KIVO_LOGW("host ip set fail!\n");
  (void)product_set_mac();
  set_up_host_mac();
  (void)product_set_random_key();
  (void)product_set_mqttuser();
  (void)product_set_mqttpsw();
  (void)product_set_redispsw();
  // Persisted settings load after the keys and override fields of the built-in record.
  load_persisted();
  // Runs last because is_matched depends on the Gnetkey just loaded.
  link_host_record();
  return 0;
}

int product_get_info(kivo_dev_info_t* out) {
  if (!out) {
    KIVO_LOG_INVALID_ARG("out");
    return -2;
  }
  std::lock_guard<std::mutex> g(state().lock);
  *out = state().rec;
  return 0;
}

// Takes persist before lock, the same order the saving setters use, so a reset cannot interleave
// with a save. The hooks are left in place.
void product_info_reset() {
  std::lock_guard<std::mutex> p(state().persist);
  std::lock_guard<std::mutex> g(state().lock);
  state().rec = kivo_dev_info_t{};
  state().ins = app_ins_info_t{};
  state().host = kivo_host_settings_t{};
  state().timers_refreshed = false;
}
