// The default scene (all on / all off for the home or one room) and the host
// status reports after a change of the cloud MQTT connection. Both run on the
// event-loop thread.
#include <cstdlib>
#include <cstring>
#include <string>

#include "protocol/monitor/kivo_default_scene.h"

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/monitor/kivo_host_status.h"
#include "protocol/monitor/kivo_status_upload.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "update/kivo_host_run_info.h"

namespace {

// A pseudo record of `type` for the router (bus relay of a whole line). The
// router gives the record a command buffer; it goes with the record.
int ctrl_line(dev_type_t type, char* text) {
  // The record is value-initialised, so binCmd starts null and any field the router does not set
  // stays zero; freeing a null pointer does nothing, so the free below holds whether or not the
  // router attached a buffer.
  kivo_subdev_list_t rec{};
  rec.dev_type = type;
  rec.dev_socket.fd = -1;
  const int rc = product_subdev_ctrl_handle(&rec, text, static_cast<int>(strlen(text)));
  free(rec.binCmd);
  return rc;
}

}  // namespace

int kivo_send_default_scene(unsigned int sceneId) {
  // Example: sceneId 0x030002 gives action 2 (off), class 0 and room 3; bits above 23 are ignored,
  // and any nonzero class id is refused before a command is built.
  const unsigned action = sceneId & 0xFF, class_id = (sceneId >> 8) & 0xFF, room_id = (sceneId >> 16) & 0xFF;
  if (class_id) {
    KIVO_LOGW("classId control\n");
    return -1;
  }
  int v;
  if (action == 1) {
    v = 1;
  } else if (action == 2) {
    v = 0;
  } else {
    KIVO_LOGW("sceneId is err, %d!\n", static_cast<int>(action));
    return -1;
  }
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  if (!cmd) return -1;
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  // sceneId is carried only in whole-home commands; room commands go out without it.
  if (room_id == 0) cJSON_AddNumberToObject(cmd.get(), "sceneId", sceneId);
  cJSON* opt = cJSON_AddArrayToObject(cmd.get(), "opt");
  cJSON* p = cJSON_AddArrayToObject(cmd.get(), "p");
  cJSON_AddItemToArray(opt, cJSON_CreateString("Pow"));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
  // text_a is printed while the command holds only Pow, before WPow and FPow are appended, so it
  // stays the one-switch form; text_b, printed after, carries all three with the same value.
  // Moving this print below the appends would send the three-switch form to every device kind.
  kivo_cjson_text text_a(cJSON_PrintUnformatted(cmd.get()));
  cJSON_AddItemToArray(opt, cJSON_CreateString("WPow"));
  cJSON_AddItemToArray(opt, cJSON_CreateString("FPow"));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
  cJSON_AddItemToArray(p, cJSON_CreateNumber(v));
  kivo_cjson_text text_b(cJSON_PrintUnformatted(cmd.get()));
  if (!text_a || !text_b) return -1;
  // A room scene goes per room and kind to five device kinds; only the CAN devices get the
  // three-switch form.
  if (room_id) {
    (void)subdev_ctrl_batch_by_roomid_devType(room_id, DEV_TYPE_485, text_a.get());
    (void)subdev_ctrl_batch_by_roomid_devType(room_id, DEV_TYPE_CAN, text_b.get());
    (void)subdev_ctrl_batch_by_roomid_devType(room_id, DEV_TYPE_WIFI, text_a.get());
    (void)subdev_ctrl_batch_by_roomid_devType(room_id, DEV_TYPE_OPDEV, text_a.get());
    KIVO_LOGI("send to DEV_TYPE_OPDEV\n");
    (void)subdev_ctrl_batch_by_roomid_devType(room_id, DEV_TYPE_MJGATEWAY, text_a.get());
    return 0;
  }
  // The whole home drives the CAN and 485 lines each through one pseudo record rather than per
  // device, then the other kinds by type; every result is only logged or discarded, so the return
  // is 0 once both texts were built.
  if (ctrl_line(DEV_TYPE_CAN, text_b.get()) == 0) KIVO_LOGI("even_dev_ctrl_publish CAN is ok.\n");
  if (ctrl_line(DEV_TYPE_485, text_a.get()) == 0) KIVO_LOGI("even_dev_ctrl_publish 485 ok.\n");
  (void)subdev_ctrl_batch_by_type(DEV_TYPE_WIFI, text_a.get());
  (void)subdev_ctrl_batch_by_type(DEV_TYPE_OPGATEWAY, text_a.get());
  KIVO_LOGI("send to DEV_TYPE_OPGATEWAY\n");
  (void)subdev_ctrl_batch_by_type(DEV_TYPE_MJGATEWAY, text_a.get());
  return 0;
}

int kivo_send_hoststatus_to_mqtt(int state) {
  // State 0 reports nothing and fails; state 2 also posts the connection upload and the all-device
  // status upload; any other nonzero state runs only the common reports below.
  if (state == 0) {
    KIVO_LOGW("The mqtt server is disconnected!\n");
    return -1;
  }
  if (state == 2) {
    KIVO_LOGW("The mqtt server is connected.\n");
    if (kivo_event_loop_send(KIVO_EVENT_CONNECT_UPLOAD, nullptr) != 0) KIVO_LOGW("connect upload post failed\n");
    (void)mqtt_upload_all_devices_status_thread();
  }
  (void)set_host_run_info();
  (void)update_host_mqtt_status(product_get_restore_download(), 0);
  (void)update_homeHost_mqtt_status();
  kivo_first_send_hostStatus_set(true);
  return 0;
}
