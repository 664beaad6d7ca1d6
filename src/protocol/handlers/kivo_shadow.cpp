// The device's shadow status: names and values a command set, merged into
// the stored status so it reads what the device was last told.
#include <cstring>

#include "protocol/handlers/kivo_handle_status.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

// Pairs opt[i] with p[i] and merges them into the stored status, shaped
// {"t":"dat","cols":[names],"dat":[values]}. An empty `opt` is refused. Names that are not
// strings, and names with no value at the same index of a shorter `p`, are skipped.
int kivo_update_shadow_data(const cJSON* opt, const cJSON* p, kivo_subdev_list_t* dev) {
  if (!dev || !cJSON_IsArray(opt) || !cJSON_IsArray(p) || cJSON_GetArraySize(opt) == 0) {
    KIVO_LOGW("parameters invalid.\n");
    return -1;
  }
  // An empty or unparsable stored status yields a null tree, which the check below replaces.
  kivo_cjson_ptr status(dev->data && dev->data[0] ? cJSON_Parse(dev->data) : nullptr);
  cJSON* cols = cJSON_GetObjectItemCaseSensitive(status.get(), "cols");
  cJSON* dat = cJSON_GetObjectItemCaseSensitive(status.get(), "dat");
  // A status without both arrays is discarded whole and rebuilt empty, so only the names of this
  // command survive.
  if (!cJSON_IsObject(status.get()) || !cJSON_IsArray(cols) || !cJSON_IsArray(dat)) {
    KIVO_LOGI("status empty!\n");
    status.reset(cJSON_CreateObject());
    cJSON_AddStringToObject(status.get(), "t", "dat");
    cols = cJSON_AddArrayToObject(status.get(), "cols");
    dat = cJSON_AddArrayToObject(status.get(), "dat");
  }
  const int n = cJSON_GetArraySize(opt);
  for (int i = 0; i < n; ++i) {
    const cJSON* name = cJSON_GetArrayItem(opt, i);
    const cJSON* value = cJSON_GetArrayItem(p, i);
    if (!cJSON_IsString(name) || !value) continue;
    int at = -1;
    // The first matching column wins. With cols ["OnOff","Bri"], the name "Bri" gives at = 1, and
    // dat[1] is replaced by a copy of the value.
    for (int k = 0; k < cJSON_GetArraySize(cols) && at < 0; ++k) {
      const cJSON* c = cJSON_GetArrayItem(cols, k);
      if (cJSON_IsString(c) && strcmp(c->valuestring, name->valuestring) == 0) at = k;
    }
    if (at >= 0 && at < cJSON_GetArraySize(dat)) {
      cJSON_ReplaceItemInArray(dat, at, cJSON_Duplicate(value, 1));
    } else {
      cJSON_AddItemToArray(cols, cJSON_CreateString(name->valuestring));
      cJSON_AddItemToArray(dat, cJSON_Duplicate(value, 1));
    }
  }
  // A status longer than KIVO_SUBDEV_STATUS_MAX is refused by the store. The call then returns -1
  // and the previous status stays.
  kivo_cjson_text text(cJSON_PrintUnformatted(status.get()));
  if (!text || kivo_subdev_status_store(dev, text.get(), strlen(text.get())) != 0) return -1;
  KIVO_LOGI("current subdev_info->data -> %s\n", kivo_mask_payload(dev->data).c_str());
  return 0;
}
