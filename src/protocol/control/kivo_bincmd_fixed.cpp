// The small fixed commands the host queues for binary devices (reset, scan,
// status check), what follows the answer or time-out of a queued command, the
// device's binCmd buffer and the per-channel status filter of multi-channel
// switches.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_local.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// Queues the unformatted text of `cmd` for `dev`. 0 or -1.
int queue_json(const kivo_subdev_list_t* dev, const cJSON* cmd) {
  // The printed text is freed when this returns, because the queue keeps its own copy. -1 comes
  // back when printing or queueing fails.
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd));
  if (!text) return -1;
  return subdev_udp_bincmd_ctrl(dev, text.get());
}

// The channel name of a multi-channel switch MAC ("...00".."...03"), or null.
const char* channel_name(const char* mac) {
  static constexpr const char* k_names[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  // Only a 14-character MAC whose last two characters are '0' and then '0' to '3' qualifies. A MAC
  // ending in "02" maps to index 2, which is "Sw3".
  if (!mac || strlen(mac) != 14 || mac[12] != '0' || mac[13] < '0' || mac[13] > '3') return nullptr;
  return k_names[mac[13] - '0'];
}

}  // namespace

int subdev_udp_reset_command_send(const kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOGW("subdev is null\n");
    return -1;
  }
  (void)subdev_udp_bincmd_clean(dev);
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "reset");
  cJSON_AddStringToObject(cmd.get(), "mac", dev->mac);
  cJSON_AddNumberToObject(cmd.get(), "timestamp", static_cast<double>(kivo_clock_wall()));
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd.get()));
  // The broker announcement follows only once the reset is queued, and a failed announcement does
  // not change the result.
  if (!text || subdev_udp_bincmd_ctrl(dev, text.get()) != 0) return -1;
  (void)pub_binReques_event(dev, text.get(), strlen(text.get()));
  return 0;
}

int subdev_udp_scan_command_send(const kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOGW("subdev is null\n");
    return -1;
  }
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "scan");
  cJSON_AddNumberToObject(cmd.get(), "allRange", 1);
  return queue_json(dev, cmd.get());
}

int subdev_udp_statusCheck_send(const kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOGW("subdev is null\n");
    return -1;
  }
  char stamp[24];
  // The time goes out as decimal text, unlike the number the reset carries. 24 bytes hold any long
  // value.
  snprintf(stamp, sizeof stamp, "%ld", static_cast<long>(kivo_clock_wall()));
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "statusCheck");
  cJSON_AddStringToObject(cmd.get(), "timestamp", stamp);
  return queue_json(dev, cmd.get());
}

// Gets a command's text and its outcome. It returns 1 only when a successful reset removed the
// device; the retry handler takes that as the sign to drop the device's queue.
int kivo_udp_respone_handle(const kivo_subdev_list_t* dev, const char* text, int res) {
  if (!dev || !text) {
    KIVO_LOGW("parameters error!\n");
    return 0;
  }
  kivo_cjson_ptr cmd(cJSON_Parse(text));
  if (!cmd) {
    KIVO_LOGW("j_cmd is NULL!\n");
    return 0;
  }
  // Any command carrying reqId gets a scene response. Every outcome other than success, a time-out
  // included, is flagged as a failure.
  if (cJSON_GetObjectItemCaseSensitive(cmd.get(), "reqId"))
    (void)event_scene_rsp_publish(dev, res != FLAG_RES_SUCCESS);
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(cmd.get(), "t");
  if (!cJSON_IsString(t)) return 0;
  if (strcmp(t->valuestring, "reset") == 0 && res == FLAG_RES_SUCCESS) {
    // The MAC is copied before the removal, so the log line and the topic name do not read from
    // dev afterwards.
    const std::string mac = dev->mac;
    KIVO_LOGI("%s answered its reset, removed from the list\n", mac.c_str());
    (void)product_delete_subdev_form_host(mac.c_str());
    char topic[128];
    snprintf(topic, sizeof topic, "devInfoHttp/%s/%s", product_get_mac_str().c_str(), mac.c_str());
    (void)delete_mqtt_retain(topic);
    return 1;
  }
  // A status check that went unanswered through all its sends queues a full scan of the device.
  if (strcmp(t->valuestring, "statusCheck") == 0 && res == FLAG_RES_TIMEOUT) (void)subdev_udp_scan_command_send(dev);
  return 0;
}

int kivo_subdev_binCmd_store(kivo_subdev_list_t* dev, const char* text) {
  if (!dev || !text) {
    KIVO_LOG_INVALID_ARG("dev && text");
    return -2;
  }
  const int32_t len = static_cast<int32_t>(strlen(text));
  if (!dev->binCmd) {
    // The first buffer is four times binParam_size when a parameter buffer exists (300 gives
    // 1200), else 1024 bytes.
    const int32_t size = dev->binParam && dev->binParam_size > 0 ? 4 * dev->binParam_size : 1024;
    KIVO_LOGI("%s malloc %d binCmd buffer\n", dev->mac, size);
    dev->binCmd = static_cast<char*>(kivo_calloc_or_die(static_cast<size_t>(size), 1));
    dev->binCmd_size = size;
  }
  // len + 1 bytes are copied, so a text exactly as long as the buffer also needs a larger one. A
  // 1500-byte text in a 1200-byte buffer gets 1756 bytes, and the old contents are discarded.
  if (len >= dev->binCmd_size) {
    const int32_t size = len + 256;
    KIVO_LOGI("dev_list->binCmd_size %d less than cmd length %d ,expand to %d\n", dev->binCmd_size, len, size);
    KIVO_LOGI("free ev_list->binCmd\n");
    free(dev->binCmd);
    dev->binCmd = static_cast<char*>(kivo_calloc_or_die(static_cast<size_t>(size), 1));
    dev->binCmd_size = size;
  }
  memcpy(dev->binCmd, text, static_cast<size_t>(len) + 1);
  return 0;
}

// On success the caller owns the two new one-element arrays. On -1 neither output is touched.
int multi_switch_status_filter(const kivo_subdev_list_t* dev, const cJSON* cols, const cJSON* dat, cJSON** out_cols,
                               cJSON** out_dat) {
  if (!dev || !out_cols || !out_dat) return -1;
  const char* name = channel_name(dev->mac);
  if (!name) {
    KIVO_LOGW("%s is not a channel of a multi-channel switch\n", dev->mac);
    return -1;
  }
  KIVO_LOGI("fileting switch number %s\n", name);
  const int cols_size = cJSON_IsArray(cols) ? cJSON_GetArraySize(cols) : 0;
  const int dat_size = cJSON_IsArray(dat) ? cJSON_GetArraySize(dat) : 0;
  // cols and dat must be non-empty arrays of equal length, read by index as pairs of column name
  // and value.
  if (cols_size == 0 || cols_size != dat_size) {
    KIVO_LOGW("cols_size is %d,dat_size is %d\n", cols_size, dat_size);
    return -1;
  }
  for (int i = 0; i < cols_size; ++i) {
    const cJSON* c = cJSON_GetArrayItem(cols, i);
    if (!cJSON_IsString(c) || strcmp(c->valuestring, name) != 0) continue;
    const cJSON* v = cJSON_GetArrayItem(dat, i);
    // Only the first column with the channel's name counts: a non-numeric value there gives -1
    // without looking at later columns. E.g. a MAC ending "01", cols ["Sw1","Sw2"] and dat [0,1]
    // yield ["Sw2"] and [1].
    if (!cJSON_IsNumber(v)) break;
    *out_cols = cJSON_CreateArray();
    *out_dat = cJSON_CreateArray();
    cJSON_AddItemToArray(*out_cols, cJSON_CreateString(name));
    // The value is copied into a new number item, so the outputs share no items with dat.
    cJSON_AddItemToArray(*out_dat, cJSON_CreateNumber(v->valuedouble));
    return 0;
  }
  KIVO_LOGW("%s has no numeric value in the status\n", name);
  return -1;
}
