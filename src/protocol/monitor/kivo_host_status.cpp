// The host and home-host status reports to the cloud, and the thread that
// republishes the host status when its run information changed. See
// kivo_net_monitor.h.
//
// A report is the unformatted {"opt":[names],"p":[values]} of a pseudo
// sub-device record (the host's own kind, its MAC and the home key) published
// as a status-over-MQTT relay on the bus, which carries it to the cloud.
#include <atomic>
#include <cstdio>
#include <string>

#include "bus/kivo_bus_state.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"
#include "update/kivo_host_run_info.h"
#include "update/kivo_restore_record.h"

namespace {

std::atomic<bool> first_send_hostStatus{false};
std::atomic<bool> g_republisher_running{false};

// The parallel "opt" and "p" arrays of a report.
class Report {
 public:
  Report() : root_(cJSON_CreateObject()), opt_(cJSON_CreateArray()), p_(cJSON_CreateArray()) {
    if (ok()) {
      cJSON_AddItemToObject(root_.get(), "opt", opt_);
      cJSON_AddItemToObject(root_.get(), "p", p_);
    } else {
      cJSON_Delete(opt_);
      cJSON_Delete(p_);
      opt_ = p_ = nullptr;
    }
  }
  bool ok() const { return root_ && opt_ && p_; }
  void add(const char* name, cJSON* value) {
    if (!value) return;
    cJSON_AddItemToArray(opt_, cJSON_CreateString(name));
    cJSON_AddItemToArray(p_, value);
  }
  void text(const char* name, const std::string& v) { add(name, cJSON_CreateString(v.c_str())); }
  void number(const char* name, double v) { add(name, cJSON_CreateNumber(v)); }
  std::string print() const {
    kivo_cjson_text t(cJSON_PrintUnformatted(root_.get()));
    return t ? t.get() : "";
  }

 private:
  kivo_cjson_ptr root_;
  cJSON* opt_;
  cJSON* p_;
};

// "mac" to "BindResult", then "opToken" while other-brand gateway tokens are held.
void add_identity(Report* r, const std::string& mid) {
  r->text("mac", product_get_mac_str());
  r->text("hid", product_get_hid());
  r->text("ver", product_get_protocol_ver());
  r->text("mid", mid);
  r->text("vender", product_get_version());
  r->number("active", product_get_active_status());
  r->number("scenelock", kivo_bus_scene_lock());
  r->number("BindResult", kivo_bus_bind_result());
  const std::string tokens = kivo_bus_op_tokens();
  if (!tokens.empty()) r->add("opToken", cJSON_Parse(tokens.c_str()));
}

void add_run_info(Report* r, int download, int IsAddFiledid) {
  // The stored address already lost its line end when it was read.
  r->text("ipv4", product_get_LwIP_ip());
  r->text("soVer", get_host_sover_info());
  r->number("can", get_host_can_info());
  r->number("unit", get_host_485_info());
  r->number("net", get_host_net_info());
  r->number("systemStatus", get_host_systemStatus_info());
  r->number("cloud_backup_sw", product_get_cloud_backup_sw());
  r->text("cloud_backup_time", product_get_cloud_backup_time());
  r->number("restart_timer_sw", product_get_restart_sw());
  char when[64];
  snprintf(when, sizeof when, "%d月%d日%d时%d分", product_get_restart_time_info("month"),
           product_get_restart_time_info("day"), product_get_restart_time_info("hour"),
           product_get_restart_time_info("minutes"));
  r->text("restart_timer_time", when);
  r->text("restart_interval", std::to_string(product_get_restart_interval()));
  r->number("restore_download", download);
  if (IsAddFiledid) r->number("restore_id", static_cast<double>(get_restore_file_id()));
}

// Publishes `text` as the status of the pseudo record with MAC `mac`.
int publish_report(const std::string& mac, const std::string& text) {
  kivo_subdev_list rec{};
  rec.dev_type = DEV_TYPE_HOST;
  snprintf(rec.mac, sizeof rec.mac, "%s", mac.c_str());
  snprintf(rec.key, sizeof rec.key, "%s", product_get_home_key().c_str());
  std::string data = text;
  rec.data = data.data();
  KIVO_LOGW("dev_info.data -> %s\n", kivo_mask_payload(text).c_str());
  const int rc = even_dev_ctrl_publish(&rec, UDS_TYPE_STATUS_MQTT);
  if (rc == 0) KIVO_LOGI("'%s' even_dev_ctrl_publish is ok.\n", rec.mac);
  return rc;
}

void* republisher(void*) noexcept {
  for (;;) {
    if (!first_send_hostStatus.load()) {
      kivo_clock_sleep_ms(10000);
      continue;
    }
    if (compare_host_run_info() == 1) {
      KIVO_LOGI("host mqtt jsonstatus will be pushed\n");
      (void)update_host_mqtt_status(product_get_restore_download(), 0);
    }
    kivo_clock_sleep_ms(30000);
  }
  return nullptr;
}

}  // namespace

int update_host_mqtt_status(int download, int IsAddFiledid) {
  Report r;
  if (!r.ok()) return -1;
  add_identity(&r, product_get_mid_str());
  add_run_info(&r, download, IsAddFiledid);
  return publish_report(product_get_host_mac_str(), r.print());
}

int update_homeHost_mqtt_status() {
  Report r;
  if (!r.ok()) return -1;
  add_identity(&r, product_get_homeHost_mid_str());
  return publish_report(product_get_mac_str(), r.print());
}

int kivo_host_status_upload_mqtt() {
  // The event's context is the cloud connection state it reports: 1, up.
  if (kivo_event_loop_send(KIVO_EVENT_MQTT_STATE, kivo_event_value_ctx(1)) != 0) {
    KIVO_LOGW("host status upload post failed\n");
    return -1;
  }
  return 0;
}

int update_host_jsonstatus_timer_pthread() {
  bool expected = false;
  if (!g_republisher_running.compare_exchange_strong(expected, true)) return -1;
  if (kivo_pthread_create_detach(nullptr, nullptr, republisher, nullptr, "update_host_jsonstatus") != 0) {
    g_republisher_running.store(false);
    KIVO_LOGW("update_host_jsonstatus_timer_pthread create fail!!!\n");
    return -1;
  }
  KIVO_LOGI("update_host_jsonstatus_timer_pthread create success!!!\n");
  return 0;
}

void kivo_first_send_hostStatus_set(bool sent) { first_send_hostStatus.store(sent); }
bool kivo_first_send_hostStatus_get() { return first_send_hostStatus.load(); }
