// Room lookups over the host record's room list. The list ends at the first
// entry whose name is empty; it is written by the room-list commands.
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_devlist_internal.h"
#include "runtime/kivo_log.h"

using namespace kivo_devlist_detail;

uint32_t product_get_roomId_form_rooomlist(uint8_t sId) {
  auto g = product_registry_lock();
  const kivo_host_info_t& h = host();
  for (int i = 0; i < KIVO_ROOM_MAX; i++) {
    if (h.roomlist[i].name[0] == '\0') {
      KIVO_LOGI("'%d' sId is vaild!\n", sId);
      break;
    }
    if (h.roomlist[i].sId == sId) return h.roomlist[i].id;
  }
  return 0xFFFFFFFFu;
}

uint32_t roomId_to_sId(uint32_t roomId) {
  auto g = product_registry_lock();
  return roomId_to_sId_locked(roomId);
}

uint32_t roomId_to_sId_locked(uint32_t roomId) {
  KIVO_REGISTRY_EXPECT_HELD();
  const kivo_host_info_t& h = host();
  for (int i = 0; i < KIVO_ROOM_MAX; i++) {
    if (h.roomlist[i].name[0] == '\0') break;
    if (h.roomlist[i].id == roomId) return h.roomlist[i].sId;
  }
  return 0xFFFFFFFFu;
}
