// Enumerations and plain records of the sub-device registry.
//
// The host keeps one record of the home it serves (`kivo_host_info_t`): the
// dense table of sub-devices, the room list, three linking lists of wired
// devices announced on the CAN and RS-485 buses and counters per transport.
// The home's location and Wi-Fi settings live in the identity module.
// Field sizes are part of the wire and bus formats built from these records;
// keep them as they are.
#pragma once

#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// Limit of a sub-device status text (`data`): a text of this many bytes or
// more is refused. The buffer itself is sized to the text it holds
// (kivo_subdev_set_data in kivo_devlist.h).
inline constexpr size_t KIVO_SUBDEV_DATA_SIZE = 5120;
// The table holds at most 999 devices (slots 0..998); the "list is full"
// message names 1000, the number of slots of `subList`.
inline constexpr uint32_t KIVO_SUBDEV_MAX = 999;
inline constexpr uint32_t KIVO_SUBLIST_SLOTS = 1000;
inline constexpr int KIVO_ROOM_MAX = 200;
inline constexpr int KIVO_SUBSUBDEV_MAX = 3;
inline constexpr int KIVO_SUBSUB_EVENT_MAX = 20;
// Longest event text returned by product_subsubdev_events (the decode buffer of
// a sub-sub device event is 2048 bytes).
inline constexpr int KIVO_SUBSUB_EVENT_TEXT_MAX = 2048;
// Capacities of the three linking lists.
inline constexpr uint32_t KIVO_LINKING_CAN_SIZE = 100;
inline constexpr uint32_t KIVO_LINKING_485_SIZE = 200;
inline constexpr uint32_t KIVO_LINKING_SUM_SIZE = 300;

// Transport / kind of a device; values 50.. are filters only.
enum dev_type_t : int32_t {
  DEV_TYPE_NONE = 0,
  DEV_TYPE_CAN = 1,
  DEV_TYPE_485 = 2,
  DEV_TYPE_UDP = 3,
  DEV_TYPE_FASTCON = 4,
  DEV_TYPE_MINIPRO = 5,
  DEV_TYPE_CENTCTRL = 6,
  DEV_TYPE_HOST = 7,
  DEV_TYPE_PWRGATEWAY = 8,
  DEV_TYPE_GATEWAY = 9,
  DEV_TYPE_BLE = 10,
  DEV_TYPE_WIFI = 11,
  DEV_TYPE_OPGATEWAY = 12,
  DEV_TYPE_OPDEV = 13,
  DEV_TYPE_MJGATEWAY = 14,
  DEV_TYPE_MAX = 15,
  DEV_TYPE_GROUP_UDP_CENTCTRL = 50,
  DEV_TYPE_GROUP_CAN_485 = 51,
  DEV_TYPE_GROUP_UDP_CENTCTRL_GW = 52,
  DEV_TYPE_SPECIAL_LINE = 69,
  DEV_TYPE_CURTAINER = 70,
  DEV_TYPE_ALL_MAX = 71,
};

// Appliance class, from the model configuration.
enum dev_class_t : int32_t {
  DEV_CLASS_TYPE_NONE = 0,
  DEV_CLASS_TYPE_SWITCH = 3,
  DEV_CLASS_TYPE_CENTRL = 5,
  DEV_CLASS_TYPE_CURTAIN = 7,
  DEV_CLASS_TYPE_LIGHT = 8,
  DEV_CLASS_TYPE_FAN = 9,
  DEV_CLASS_TYPE_AC = 10,
  DEV_CLASS_TYPE_MAX = 11,
};

// How a device is reached / over what a request came.
enum connect_type_t : int32_t {
  SOCKET_CONNECT_TYPE_NONE = 0,
  SOCKET_CONNECT_TYPE_TCP = 1,
  SOCKET_CONNECT_TYPE_UDP = 2,
  SOCKET_CONNECT_TYPE_BROADCAST = 3,
  SOCKET_CONNECT_TYPE_MULTICAST = 4,
  SOCKET_CONNECT_TYPE_MQTT = 5,
  SOCKET_CONNECT_TYPE_HTTP = 6,
  SOCKET_CONNECT_TYPE_UDS = 7,
  SOCKET_CONNECT_TYPE_BLE = 8,
};

enum register_flag_t : int32_t {
  SERVER_UNREGISTER = 0,
  SERVER_REGISTERED = 1,
  SERVER_RELEASE = 2,
};

// Where replies and commands for a device go; copied by value wherever it
// travels. `fd` is -1 when there is none.
typedef struct dev_socket {
  int32_t fd;
  struct sockaddr_in ip_addr;
  connect_type_t type;
  char topic[64];
} dev_socket_t;

// A per-device file-transfer connection.
typedef struct file_socket {
  pthread_t tcp_thread;
  int32_t fd;
  struct sockaddr_in ip_addr;
} file_socket_t;

// Events queued for a sub-sub device (at most KIVO_SUBSUB_EVENT_MAX kept);
// a locked message list of runtime/kivo_msglist.h.
struct queue_msg_list;

// One sub-device. Heap record owned by the table: `data` (the status text,
// null until the device has one; written only by kivo_subdev_set_data),
// `binParam`, `binCmd`, `devExt` (malloc'd texts), `event_list` and the
// sub-sub devices are freed with the entry.
typedef struct kivo_subdev_list {
  char mac[17];
  char mid[16];
  int32_t macId;
  dev_type_t dev_type;
  dev_socket_t dev_socket;
  file_socket_t file_socket;
  uint32_t MidType;
  uint32_t roomId;
  uint8_t lock;
  uint8_t scene;
  uint32_t msgId;
  char hid[40];
  char ver[16];
  char vender[16];
  char key[17];
  char name[128];
  char noteName[128];
  char* data;
  char* binParam;
  int32_t binParam_size;
  char* binCmd;
  int32_t binCmd_size;
  int32_t RSSI;
  unsigned long hb_ticks;
  uint8_t online;
  queue_msg_list* event_list;  // sub-sub devices only
  struct kivo_subdev_list* sub_subdev_list[KIVO_SUBSUBDEV_MAX];
  char* devExt;
  register_flag_t f_register;
} kivo_subdev_list_t;

// One wired device on a linking list.
typedef struct kivo_subdev_info {
  char mac[17];
  int32_t macId;
  char name[128];
  uint32_t roomId;
  char mid[9];
  char hid[40];
  char key[17];
  char ver[16];
  char vender[16];
  uint8_t online;
  dev_type_t dev_type;
} kivo_subdev_info_t;

// A linking list: a bounded list of copies, guarded by `lock`. Entries are
// owned by the list; readers get copies (see kivo_linkinglist.h).
typedef struct kivo_subdev_info_list {
  std::atomic<uint32_t> subdev_count{0};
  uint32_t list_size = 0;
  std::mutex lock;
  // Index of the last entry already synchronised to the mini app; 0xFFFFFFFF
  // (-1) restarts the synchronisation.
  std::atomic<uint32_t> synced_index{0xFFFFFFFFu};
  std::vector<std::unique_ptr<kivo_subdev_info>> list;  // guarded by `lock`
} kivo_subdev_info_list_t;

typedef struct dev_roomlist {
  uint32_t id;
  uint32_t sId;
  char name[128];
} dev_roomlist_t;

// The home. One process-wide instance reached through product_get_host_list();
// its table, counters and rooms are guarded by the registry lock.
typedef struct kivo_host_info {
  char mac[17];
  char mid[9];
  char ip[16];
  char hid[40];
  char Gnetkey[9];
  uint8_t minipro;
  uint32_t homeId;
  uint32_t devCnt;
  uint32_t fastconCnt;
  uint32_t canCnt;
  uint32_t d485Cnt;
  uint32_t centctrlCnt;
  uint32_t localCnt;
  uint32_t miniproCnt;
  uint32_t miniprocurCnt;
  dev_roomlist_t roomlist[KIVO_ROOM_MAX];
  kivo_subdev_list_t* subList[KIVO_SUBLIST_SLOTS];
  kivo_subdev_info_list_t* list_can_linking;
  kivo_subdev_info_list_t* list_485_linking;
  kivo_subdev_info_list_t* subLinkingList;
  dev_type_t t_syncPersistent;
} kivo_host_info_t;
