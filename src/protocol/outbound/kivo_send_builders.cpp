// The outbound builders: discovery, commands, status pushes, mini-app
// answers and BLE notifications. See kivo_outbound.h.
//
// State kept between calls (allRange, the multicast test counter, the
// prepared device list) is touched by the pipeline thread only, but kept in
// atomics or under a mutex so tests and other threads may reset or prepare it.
#include <cjson/cJSON.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/handlers/kivo_handle_ble.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/outbound/kivo_outbound.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_timer.h"

namespace {

// Starts at 1 and kivo_send_scan swaps it to 0, so only the first scan after start-up, or after
// kivo_outbound_reset_for_test, carries "allRange":1; every later scan carries 0.
std::atomic<int> allRange{1};
// Each kivo_send_multicast_test sends the current value and then adds one, so the first mulcastTst
// carries "i":0, the next "i":1, and so on.
std::atomic<int> test_count{0};
std::mutex g_updev_lock;
// Filled by kivo_outbound_prepare_upDevList and swapped out by kivo_send_upDevList, so a prepared
// list is sent at most once; a second upDevList without a new prepare finds it empty and fails.
std::string g_updev_text;  // guarded by g_updev_lock; empty: nothing prepared
// Id of the pending event_trig_delay_timer, or -1 when none is pending.
std::atomic<int> g_trig_timer{-1};

// strnlen never reads past cap bytes, so a field with no terminator inside its buffer still yields
// a bounded length; null gives 0.
size_t text_len(const char* text, size_t cap) { return text ? strnlen(text, cap) : 0; }

// The mini-app pseudo device's data text as the answer (that device only).
int minipro_data(request_data_t* data, const kivo_subdev_list_t* dev, const char* what) {
  // Null arguments and every device type except DEV_TYPE_MINIPRO fail with -1; `what` only names
  // the message in the warning.
  if (!data || !dev || dev->dev_type != DEV_TYPE_MINIPRO) {
    KIVO_LOGW("%s is only sent to the mini app (%s)\n", what, dev ? dev->mac : "");
    return -1;
  }
  const size_t len = text_len(dev->data, KIVO_SUBDEV_DATA_SIZE);
  // An empty data text is treated as an error, not as an empty answer.
  if (len == 0) {
    KIVO_LOGW("'%s' dev_list->data is NULL!\n", dev->mac);
    return -1;
  }
  return kivo_handle_reply_text(data, dev->data, len, AES_KEY_TYPE_RANDOM);
}

// The cols/dat pair of a status object: its inner "jsonStatus" object's for a
// "jsonStatus" report, else its own "cols"/"dat", else "opt"/"p".
bool status_pair(const cJSON* status, const cJSON** cols, const cJSON** dat) {
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(status, "t");
  // A "jsonStatus" report is looked up only inside its inner object; when that object or its
  // arrays are missing, the result is false and the own cols/dat and opt/p fallbacks are not
  // tried.
  if (cJSON_IsString(t) && strcmp(t->valuestring, "jsonStatus") == 0) {
    const cJSON* inner = cJSON_GetObjectItemCaseSensitive(status, "jsonStatus");
    *cols = cJSON_GetObjectItemCaseSensitive(inner, "cols");
    *dat = cJSON_GetObjectItemCaseSensitive(inner, "dat");
    return cJSON_IsArray(*cols) && cJSON_IsArray(*dat);
  }
  *cols = cJSON_GetObjectItemCaseSensitive(status, "cols");
  *dat = cJSON_GetObjectItemCaseSensitive(status, "dat");
  // Both must be arrays; a "cols" array without a "dat" array falls through to "opt"/"p", which
  // overwrite both pointers. For example {"opt":[...],"p":[...]} is accepted by that last step.
  if (cJSON_IsArray(*cols) && cJSON_IsArray(*dat)) return true;
  *cols = cJSON_GetObjectItemCaseSensitive(status, "opt");
  *dat = cJSON_GetObjectItemCaseSensitive(status, "p");
  return cJSON_IsArray(*cols) && cJSON_IsArray(*dat);
}

void trig_delay_cb(void* ctx) {
  // The id is swapped out for -1 before it is deleted, so a repeated call finds -1 and deletes
  // nothing.
  int id = g_trig_timer.exchange(-1);
  if (id >= 0) (void)kivo_timer_delete(&id);
  // Only a context value of 1 completes the pairing; any other value just clears the timer.
  if (reinterpret_cast<intptr_t>(ctx) == 1) (void)kivo_host_match_done(1);
}

// One-shot "event_trig_delay_timer": completes the pairing `ms` later.
int kivo_event_trig_delay(unsigned long ms, intptr_t value) {
  // The integer `value` travels as the timer's context pointer and is read back as an integer by
  // trig_delay_cb.
  const int id = kivo_timer_create("event_trig_delay_timer", trig_delay_cb, ms, reinterpret_cast<void*>(value), 0);
  if (id < 0) {
    KIVO_LOGW("event_trig_delay_timer timer is fail!\n");
    return -1;
  }
  g_trig_timer.store(id);
  KIVO_LOGI("event_trig_delay_timer timer is success, id : %d\n", id);
  return 0;
}

}  // namespace

int kivo_send_scan(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "scan");
  // The exchange reads the flag and clears it in one step: the first scan sends 1, every later one
  // sends 0.
  cJSON_AddNumberToObject(o.get(), "allRange", allRange.exchange(0));
  return kivo_handle_reply(data, o.get(), AES_KEY_TYPE_DEFAULT);
}

int kivo_send_binCmd(request_data_t* data, kivo_subdev_list_t* dev) {
  if (!data || !dev) return -1;
  // A null buffer or a non-positive size fails before the size is cast to size_t.
  if (!dev->binCmd || dev->binCmd_size <= 0) {
    KIVO_LOGW("'%s' dev_list->binCmd is NULL!\n", dev->mac);
    return -1;
  }
  const size_t len = text_len(dev->binCmd, static_cast<size_t>(dev->binCmd_size));
  const std::string text(dev->binCmd, len);
  // Any command text that contains "scan" anywhere, such as {"t":"scan"}, is sent with the default
  // key type; every other command uses the random key type.
  const aes_key_t key = text.find("scan") != std::string::npos ? AES_KEY_TYPE_DEFAULT : AES_KEY_TYPE_RANDOM;
  return kivo_handle_reply_text(data, text.c_str(), len, key);
}

int kivo_send_jsonStatus(request_data_t* data, kivo_subdev_list_t* dev) {
  if (!data || !dev) return -1;
  // All work is done by kivo_jsonStatus_handle on the device record; `data` is only checked for
  // null, and any nonzero result becomes -1.
  return kivo_jsonStatus_handle(dev) == 0 ? 0 : -1;
}

int kivo_send_syncDev(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  uint32_t cur;
  {
    // The registry lock is held only inside this block: the count is read under it, and the JSON
    // is built after it is released.
    auto registry = product_registry_lock();
    cur = product_get_host_list()->miniprocurCnt;
  }
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "syncDev");
  cJSON_AddStringToObject(o.get(), "cid", product_get_mac_str().c_str());
  // "i" carries the current mini-app count read above.
  cJSON_AddNumberToObject(o.get(), "i", cur);
  return kivo_handle_reply(data, o.get(), AES_KEY_TYPE_RANDOM);
}

int kivo_send_miniAppRsp(request_data_t* data, kivo_subdev_list_t* dev) {
  // The three mini-app answers share minipro_data and differ only in the name used in its warning.
  return minipro_data(data, dev, "miniAppRes");
}

int kivo_send_sceneSingleSetRes(request_data_t* data, kivo_subdev_list_t* dev) {
  return minipro_data(data, dev, "sceneSingleSetRes");
}

int kivo_send_soLoadState(request_data_t* data, kivo_subdev_list_t* dev) {
  return minipro_data(data, dev, "soLoadState");
}

int kivo_send_binStatus(request_data_t* data, kivo_subdev_list_t* dev) {
  if (!data || !dev) return -1;
  // The size is checked before the cast, because a negative int cast to size_t would become a huge
  // cap.
  const size_t len = dev->binParam_size > 0 ? text_len(dev->binParam, static_cast<size_t>(dev->binParam_size)) : 0;
  if (len == 0) {
    KIVO_LOGW("'%s' dev_list->binParam is NULL!\n", dev->mac);
    return -1;
  }
  return kivo_handle_reply_text(data, dev->binParam, len, AES_KEY_TYPE_RANDOM);
}

int kivo_send_upDevList(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  std::string text;
  {
    std::lock_guard<std::mutex> g(g_updev_lock);
    // Swapping moves the prepared text out under the lock and leaves the global empty; the send
    // happens after the lock is released.
    text.swap(g_updev_text);
  }
  if (text.empty()) {
    KIVO_LOGW("no device list is prepared\n");
    return -1;
  }
  return kivo_handle_reply_text(data, text.c_str(), text.size(), AES_KEY_TYPE_RANDOM);
}

int kivo_send_jsonStatus_mqtt(request_data_t* data, kivo_subdev_list_t* dev) {
  if (!data || !dev) return -1;
  const size_t len = text_len(dev->data, KIVO_SUBDEV_DATA_SIZE);
  if (len == 0) {
    KIVO_LOGW("'%s' dev_list->data is NULL!\n", dev->mac);
    return -1;
  }
  // Parsing is bounded by the measured length, so it never reads past the data field.
  kivo_cjson_ptr status(cJSON_ParseWithLength(dev->data, len));
  if (!cJSON_IsObject(status.get())) {
    KIVO_LOGW("jso_dat is not a JSON!\n");
    return -1;
  }
  const cJSON* cols = nullptr;
  const cJSON* dat = nullptr;
  if (!status_pair(status.get(), &cols, &dat)) {
    KIVO_LOGW("'%s' haven't cols and opt!\n", dev->mac);
    KIVO_LOGW("data is %s\n", kivo_mask_payload({dev->data, len}).c_str());
    return -1;
  }
  kivo_cjson_ptr out(cJSON_CreateObject());
  // A FASTCON record whose MAC is exactly 14 characters gets its cols/dat from
  // multi_switch_status_filter. Every other record gets recursive copies of the found arrays,
  // because those arrays belong to `status`, which is freed on return.
  if (dev->dev_type == DEV_TYPE_FASTCON && strnlen(dev->mac, sizeof dev->mac) == 14) {
    cJSON* one_cols = nullptr;
    cJSON* one_dat = nullptr;
    if (multi_switch_status_filter(dev, cols, dat, &one_cols, &one_dat) != 0) {
      KIVO_LOGW("multi_switch_status_filter filted failed!\n");
      return -1;
    }
    cJSON_AddItemToObject(out.get(), "cols", one_cols);
    cJSON_AddItemToObject(out.get(), "dat", one_dat);
  } else {
    cJSON_AddItemToObject(out.get(), "cols", cJSON_Duplicate(cols, 1));
    cJSON_AddItemToObject(out.get(), "dat", cJSON_Duplicate(dat, 1));
  }
  // The result is {"cols":[...],"dat":[...],"t":"dat","mac":...}, answered with the random key
  // type.
  cJSON_AddStringToObject(out.get(), "t", "dat");
  cJSON_AddStringToObject(out.get(), "mac", dev->mac);
  return kivo_handle_reply(data, out.get(), AES_KEY_TYPE_RANDOM);
}

int kivo_send_multicast_test(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "mulcastTst");
  cJSON_AddNumberToObject(o.get(), "i", test_count.fetch_add(1));
  // Passed with AES_KEY_TYPE_NONE. kivo_pipeline_reply writes a response with that key type
  // without encryption or envelope.
  return kivo_handle_reply(data, o.get(), AES_KEY_TYPE_NONE);
}

int kivo_send_syncDone(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  uint32_t cur, total;
  {
    auto registry = product_registry_lock();
    cur = product_get_host_list()->miniprocurCnt;
    total = product_get_host_list()->miniproCnt;
  }
  // While fewer mini-apps have arrived than expected this returns 0 and builds nothing. With cur 3
  // and total 5 nothing is sent; with cur 5 and total 5 syncDone carries "sum":5.
  if (cur < total) return 0;  // the list is not complete yet: nothing to send
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "syncDone");
  cJSON_AddStringToObject(o.get(), "mac", product_get_mac_str().c_str());
  cJSON_AddNumberToObject(o.get(), "sum", cur);
  if (kivo_handle_reply(data, o.get(), AES_KEY_TYPE_RANDOM) != 0) return -1;
  KIVO_LOGI("send syncDone :%s\n", kivo_mask_payload(data->rsp_data).c_str());
  return 0;
}

// Packs a Wi-Fi result into the builder context pointer; kivo_send_bleinfo reads it back and
// treats only 2 as connected.
void* kivo_bleinfo_ctx(int wifi_result) { return reinterpret_cast<void*>(static_cast<intptr_t>(wifi_result)); }

int kivo_send_bleinfo(request_data_t* data, kivo_subdev_list_t*) {
  if (!data) return -1;
  // A context of 2 gives wificon 1; any other value, a null context included, gives -1.
  const int wificon = reinterpret_cast<intptr_t>(data->ctx) == 2 ? 1 : -1;
  KIVO_LOGI("sendind bleinfo data , pair status : %d\n", product_get_match_status());
  const std::string text = bt_send_bleinfo_make(wificon, product_get_host_mac_str().c_str(),
                                                product_get_mid_str().c_str(), product_get_protocol_ver().c_str());
  KIVO_LOGI("notify : %s\n", kivo_mask_payload(text).c_str());
  if (kivo_handle_reply_text(data, text.c_str(), text.size(), AES_KEY_TYPE_RANDOM) != 0) return -1;
  // Only after a successful notification with wificon 1, pairing completion is scheduled 3000 ms
  // later with context 1; a failed timer creation is ignored.
  if (wificon == 1) (void)kivo_event_trig_delay(3000, 1);
  return 0;
}

int kivo_outbound_prepare_upDevList(const std::string& text) {
  std::lock_guard<std::mutex> g(g_updev_lock);
  // Copies the text and replaces any list that was prepared but not yet sent.
  g_updev_text = text;
  return 0;
}

void kivo_outbound_reset_for_test() {
  // Restores the start values of both counters and drops any prepared list; g_trig_timer is left
  // as it is.
  allRange.store(1);
  test_count.store(0);
  std::lock_guard<std::mutex> g(g_updev_lock);
  g_updev_text.clear();
}
