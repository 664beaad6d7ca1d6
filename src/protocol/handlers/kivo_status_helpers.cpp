// Status helpers of the device-report handlers: the bounded writes into a
// device's status and raw-status buffers, the model converter call through a
// scratch buffer, the bus announcement of a new status, the firmware identity
// taken from a status, the channel copy of multi-channel fastcon switches, the
// "opt"/"p" to name -> value conversion and the scene-tag extras of MQTT
// replies.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "runtime/codec/kivo_convert.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

namespace {

// Test override of the converter. While it is null, hex_to_json is used. Being atomic, it can be
// set and read from different threads without a lock.
std::atomic<kivo_status_converter_t> g_converter{nullptr};

// Checks only the alphabet, not padding or length. '=' is accepted anywhere, and an empty string
// passes.
bool is_base64(const char* s) {
  for (; *s; ++s) {
    const char c = *s;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
          c == '='))
      return false;
  }
  return true;
}

// The names and values of a status object: "opt"/"p", else "cols"/"dat".
bool status_arrays(const cJSON* status, const cJSON** names, const cJSON** values) {
  // "opt"/"p" take precedence when both pairs are present.
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status, "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status, "p");
  if (cJSON_IsArray(opt) && cJSON_IsArray(p)) {
    *names = opt;
    *values = p;
    return true;
  }
  const cJSON* cols = cJSON_GetObjectItemCaseSensitive(status, "cols");
  const cJSON* dat = cJSON_GetObjectItemCaseSensitive(status, "dat");
  if (cJSON_IsArray(cols) && cJSON_IsArray(dat)) {
    *names = cols;
    *values = dat;
    return true;
  }
  return false;
}

}  // namespace

// Registered only when a lookup by the entry's own MAC returns this same pointer, so a copied
// record with the same MAC is not.
bool kivo_subdev_is_registered(const kivo_subdev_list_t* dev) {
  if (!dev || dev->mac[0] == '\0') return false;
  return product_get_subdev_form_host(dev->mac) == dev;
}

// -2 for a null argument, -1 when the text is too long (stored status unchanged), else the result
// of kivo_subdev_set_data.
int kivo_subdev_status_store(kivo_subdev_list_t* dev, const char* text, size_t len) {
  if (!dev || !text) {
    KIVO_LOG_INVALID_ARG(!dev ? "dev" : "text");
    return -2;
  }
  if (len > KIVO_SUBDEV_STATUS_MAX) {
    KIVO_LOGW("'%s' status of %zu bytes does not fit the status buffer, previous status kept\n", dev->mac, len);
    return -1;
  }
  if (!dev->data) KIVO_LOGI("'%s' applied for memory of data for the first time\n", dev->mac);
  return kivo_subdev_set_data(dev, text, len);
}

int kivo_subdev_binparam_store(kivo_subdev_list_t* dev, const char* b64) {
  if (!dev || !b64) {
    KIVO_LOG_INVALID_ARG(!dev ? "dev" : "b64");
    return -2;
  }
  if (!is_base64(b64)) {
    KIVO_LOGW("'%s' raw status is not Base64 text\n", dev->mac);
    return -1;
  }
  const size_t len = strlen(b64);
  if (len > KIVO_CONVERT_SCRATCH_SIZE) {
    KIVO_LOGW("'%s' raw status of %zu bytes is too long\n", dev->mac, len);
    return -1;
  }
  // New buffers get len + 256 bytes, and an existing one is reused when it holds at least len +
  // 64. The wrapper adds 34 characters plus the decimal digits of len, so len + 64 always leaves
  // room. For len 100 a new buffer is 356 bytes: a 200-byte buffer is zeroed and reused, a
  // 150-byte one is replaced.
  const int32_t want = static_cast<int32_t>(len + 256);
  if (!dev->binParam) {
    KIVO_LOGI("'%s' applied for memory of binParam for the first time\n", dev->mac);
    dev->binParam = static_cast<char*>(kivo_calloc_or_die(1, static_cast<size_t>(want)));
    dev->binParam_size = want;
  } else if (static_cast<size_t>(dev->binParam_size) < len + 64) {
    KIVO_LOGI("the raw size is too small,reallocate %d bytes\n", want);
    free(dev->binParam);
    dev->binParam = static_cast<char*>(kivo_calloc_or_die(1, static_cast<size_t>(want)));
    dev->binParam_size = want;
  } else {
    memset(dev->binParam, 0, static_cast<size_t>(dev->binParam_size));
  }
  snprintf(dev->binParam, static_cast<size_t>(dev->binParam_size), "{\"base64Param\":\"%s\",\"originLength\":%d}",
           b64, static_cast<int>(len));
  return 0;
}

void kivo_status_set_converter_for_test(kivo_status_converter_t fn) { g_converter.store(fn); }

int kivo_status_convert(const char* mid, const char* input, char* output) {
  kivo_status_converter_t fn = g_converter.load();
  return fn ? fn(mid, input, output) : hex_to_json(mid, input, output);
}

int kivo_subdev_status_decode(kivo_subdev_list_t* dev, const char* mid, const char* input) {
  if (!dev || !mid || !input) {
    KIVO_LOG_INVALID_ARG(!dev ? "dev" : !mid ? "mid" : "input");
    return -2;
  }
  // Zero-filled scratch of KIVO_CONVERT_SCRATCH_SIZE bytes for the converter's output.
  std::vector<char> scratch(KIVO_CONVERT_SCRATCH_SIZE, '\0');
  const int rc = kivo_status_convert(mid, input, scratch.data());
  // Forces a terminator in the last byte so the strlen below stays inside the buffer even when the
  // converter fills it.
  scratch.back() = '\0';
  // A failed conversion leaves the stored status untouched.
  if (rc < 0) return -1;
  return kivo_subdev_status_store(dev, scratch.data(), strlen(scratch.data())) == 0 ? 0 : -1;
}

int kivo_jsonStatus_handle(kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOG_INVALID_ARG("dev");
    return -2;
  }
  const dev_type_t t = dev->dev_type;
  // The publications go out from a copy once the registry section ends.
  auto copy = std::make_shared<kivo_subdev_snapshot_t>();
  product_subdev_copy_plain(dev, &copy->rec);
  if (dev->data) copy->data = dev->data;
  // The shared copy keeps the status string alive while rec.data points into it. PWRGATEWAY
  // publishes both the calculation status and the status. FASTCON publishes the calculation status
  // and, with a 14-character MAC, copies its status to the channels. UDP publishes the status
  // only.
  kivo_after_section([copy, t] {
    kivo_subdev_list_t rec = copy->rec;
    rec.data = copy->data.data();
    if (t == DEV_TYPE_PWRGATEWAY || t == DEV_TYPE_FASTCON) (void)even_dev_ctrl_publish(&rec, UDS_TYPE_CALCULATIONSTATUS);
    if (t == DEV_TYPE_FASTCON && strnlen(rec.mac, sizeof rec.mac) == 14) (void)fastcon_switch_status_sync(&rec);
    if (t == DEV_TYPE_UDP || t == DEV_TYPE_PWRGATEWAY) (void)even_dev_ctrl_publish(&rec, UDS_TYPE_STATUS);
  });
  // Unlike the publications, the hid update runs at once on the live entry, and only for FASTCON
  // and CENTCTRL.
  if (t == DEV_TYPE_FASTCON || t == DEV_TYPE_CENTCTRL) (void)update_hid_from_dat(dev);
  return 0;
}

int update_hid_from_dat(kivo_subdev_list_t* dev) {
  if (!dev) {
    KIVO_LOG_INVALID_ARG("dev");
    return -2;
  }
  if (!dev->data || dev->data[0] == '\0') {
    KIVO_LOGW("'%s' dev_list->data is NULL!\n", dev->mac);
    return -1;
  }
  // Parsing is bounded by KIVO_SUBDEV_DATA_SIZE even when the stored text lacks a terminator
  // within it.
  kivo_cjson_ptr raw(cJSON_ParseWithLength(dev->data, strnlen(dev->data, KIVO_SUBDEV_DATA_SIZE)));
  if (!raw) {
    KIVO_LOGW("json_raw_data is not a JSON!\n");
    return -1;
  }
  const cJSON* status = raw.get();
  // A status wrapped in "jsonStatus" is read from the inner object.
  const cJSON* inner = cJSON_GetObjectItemCaseSensitive(status, "jsonStatus");
  if (cJSON_IsObject(inner)) {
    KIVO_LOGI("it's jsonStatus package!\n");
    status = inner;
  }
  const cJSON* names = nullptr;
  const cJSON* values = nullptr;
  if (!status_arrays(status, &names, &values)) {
    KIVO_LOGW("opt_json and cols_json is NULL!\n");
    return -1;
  }
  const int size = cJSON_GetArraySize(names);
  if (size <= 0) {
    KIVO_LOGW("size is less than 0\n");
    return -1;
  }
  // Only the first "hid" name counts, and its value is taken from the same index of the values
  // array.
  for (int i = 0; i < size; ++i) {
    const cJSON* name = cJSON_GetArrayItem(names, i);
    if (!cJSON_IsString(name) || strcmp(name->valuestring, "hid") != 0) continue;
    const cJSON* value = cJSON_GetArrayItem(values, i);
    if (!cJSON_IsString(value)) {
      KIVO_LOGW("json_value is NULL\n");
      return -1;
    }
    if (strlen(value->valuestring) >= sizeof dev->hid) {
      KIVO_LOGW("'%s' hid of %zu characters does not fit, ignored\n", dev->mac, strlen(value->valuestring));
      return -1;
    }
    // An unchanged hid publishes nothing.
    if (strcmp(value->valuestring, dev->hid) == 0) return 0;
    snprintf(dev->hid, sizeof dev->hid, "%s", value->valuestring);
    // The device info is published from a plain copy after the registry section, so it does not
    // read the live entry.
    auto copy = std::make_shared<kivo_subdev_list_t>();
    product_subdev_copy_plain(dev, copy.get());
    kivo_after_section([copy] { (void)event_pub_http_devinfo_publish(copy.get(), 0); });
    return 0;
  }
  return 0;
}

int fastcon_switch_status_sync(kivo_subdev_list_t* dev) {
  // Only 14-character FASTCON MACs carry a channel suffix in their last two characters.
  if (!dev || dev->dev_type != DEV_TYPE_FASTCON || strnlen(dev->mac, sizeof dev->mac) != 14) return -1;
  kivo_cjson_ptr status(dev->data ? cJSON_ParseWithLength(dev->data, strnlen(dev->data, KIVO_SUBDEV_DATA_SIZE))
                                  : nullptr);
  if (!cJSON_IsObject(status.get())) {
    KIVO_LOGW("dev_list -> data isn't json type\n");
    return -1;
  }
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status.get(), "opt");
  if (!cJSON_IsArray(opt)) {
    KIVO_LOGW("opt_josn is null\n");
    return -1;
  }
  if (cJSON_GetArraySize(opt) == 0) {
    KIVO_LOGW("opt size is 0\n");
    return -1;
  }
  static constexpr const char* kChannels[] = {"Sw1", "Sw2", "Sw3", "Sw4"};
  const size_t len = strnlen(dev->data, KIVO_SUBDEV_DATA_SIZE);
  const cJSON* name = nullptr;
  cJSON_ArrayForEach(name, opt) {
    if (!cJSON_IsString(name)) continue;
    for (int j = 0; j < 4; ++j) {
      if (strcmp(name->valuestring, kChannels[j]) != 0) continue;
      // The first 12 characters of the MAC, then "0" and the channel digit.
      char sibling_mac[17] = {};
      // For the MAC "11223344556600" with the name "Sw3" (j = 2), the sibling is "11223344556602":
      // Sw1 maps to suffix 00 and Sw4 to 03.
      memcpy(sibling_mac, dev->mac, 12);
      sibling_mac[12] = '0';
      sibling_mac[13] = static_cast<char>('0' + j);
      kivo_subdev_list_t* sibling = product_get_subdev_form_host(sibling_mac);
      if (!sibling) {
        KIVO_LOGW("have no this device,mac is %s\n", sibling_mac);
      } else if (sibling != dev && kivo_subdev_status_store(sibling, dev->data, len) == 0) {
        (void)update_hid_from_dat(sibling);
      }
    }
  }
  return 0;
}

// Returns the number of "opt" elements scanned, skipped ones included, not the number of members
// added. Values of another type, such as booleans or null, are not copied. A value missing from a
// shorter "p" is logged and skipped the same way.
int kivo_cjson_array_to_keypair(const cJSON* status, cJSON* out) {
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(status, "opt");
  const cJSON* p = cJSON_GetObjectItemCaseSensitive(status, "p");
  if (!out || !cJSON_IsArray(opt) || !cJSON_IsArray(p)) {
    KIVO_LOGW("dev->data opt or p is NULL!\n");
    return -1;
  }
  int scanned = 0;
  const cJSON* name = nullptr;
  cJSON_ArrayForEach(name, opt) {
    const cJSON* value = cJSON_GetArrayItem(p, scanned++);
    if (!cJSON_IsString(name)) {
      KIVO_LOGW("jtemp_opt->type is not cJSON_String!\n");
      continue;
    }
    if (cJSON_IsNumber(value) || cJSON_IsString(value) || cJSON_IsArray(value) || cJSON_IsObject(value)) {
      cJSON_AddItemToObject(out, name->valuestring, cJSON_Duplicate(value, 1));
    } else {
      KIVO_LOGW("jtemp_p->type is ERR!\n");
    }
  }
  return scanned;
}
