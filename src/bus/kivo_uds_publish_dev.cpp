// Device-information publications: devinfo, devInfoHttp, other-brand
// gateways and devices, and the syncAckHttp answers to the web front end.
// See kivo_uds_publish.h.
#include <cstring>
#include <string>
#include <vector>

#include "bus/kivo_uds_publish.h"
#include "bus/kivo_uds_publish_internal.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "runtime/kivo_log.h"

namespace {

// A record built from a linking-list entry (no pointer members).
kivo_subdev_list record_of(const kivo_subdev_info& info) {
  // Value-initialising leaves every field not copied below zeroed, so the record's data and
  // command pointers stay null and readers find no cached status or pending command in it.
  kivo_subdev_list r{};
  // snprintf bounded by the destination size truncates a longer source and always terminates, so
  // an overlong entry field cannot run past the record's array.
  snprintf(r.mac, sizeof r.mac, "%s", info.mac);
  snprintf(r.mid, sizeof r.mid, "%s", info.mid);
  r.macId = info.macId;
  r.dev_type = info.dev_type;
  r.roomId = info.roomId;
  snprintf(r.hid, sizeof r.hid, "%s", info.hid);
  snprintf(r.ver, sizeof r.ver, "%s", info.ver);
  snprintf(r.vender, sizeof r.vender, "%s", info.vender);
  snprintf(r.key, sizeof r.key, "%s", info.key);
  snprintf(r.name, sizeof r.name, "%s", info.name);
  r.online = info.online;
  return r;
}

// Every syncAckHttp answer goes through here: the topic is syncAckHttp/ followed by the record's
// own MAC, with no home segment, and retain 0. Because a topic is passed, event_type_7_publish
// sends "i" 0.
int sync_ack(const kivo_subdev_list* subdev, int isnewly) {
  const std::string topic = std::string("syncAckHttp/") + subdev->mac;
  return event_type_7_publish(nullptr, subdev, isnewly, topic.c_str(), 0);
}

}  // namespace

int event_sub_devinfo_publish(const kivo_subdev_list* subdev, int isnewly) {
  return event_type_7_publish(nullptr, subdev, isnewly, nullptr, 1);
}

int event_pub_http_devinfo_publish(const kivo_subdev_list* subdev, int isnewly) {
  // A null record still publishes, but with no topic, so it takes the devinfo/HOME/SUB form rather
  // than a devInfoHttp topic.
  if (!subdev) return event_type_7_publish(nullptr, nullptr, isnewly, nullptr, 1);
  return event_type_7_publish(nullptr, subdev, isnewly, bus_home_topic("devInfoHttp", subdev->mac).c_str(), 1);
}

int event_subsub_devinfo_publish(const kivo_subdev_list* subdev, const kivo_subdev_list* subsubdev) {
  if (!subdev || !subsubdev) {
    KIVO_LOG_INVALID_ARG("subdev && subsubdev");
    return -2;
  }
  // The parent is passed as dev, so the body's "mac" is the parent's MAC, while the topic carries
  // the sub-sub device's own MAC; newly is always 1 here.
  return event_type_7_publish(subdev, subsubdev, 1, bus_home_topic("devInfoHttp", subsubdev->mac).c_str(), 1);
}

int event_virtual_devinfo_publish(const kivo_subdev_list* subdev) {
  return event_type_7_publish(nullptr, subdev, 1, nullptr, 0);
}

int event_opDevices_info_publish(const kivo_subdev_list* dev, const kivo_subdev_list* subdev, int devType,
                                 int isNewly) {
  if (!subdev) {
    KIVO_LOGW("topic or subdev is null\n\n");
    return -1;
  }
  std::string topic;
  // Only the two other-brand kinds have a topic: every gateway shares one, each device gets its
  // MAC appended. Any other devType returns -1 without publishing.
  if (devType == DEV_TYPE_OPGATEWAY)
    topic = "opGateway/subInfo";
  else if (devType == DEV_TYPE_OPDEV)
    topic = std::string("opDevices/subInfo/") + subdev->mac;
  else
    return -1;
  return event_type_7_publish(dev, subdev, isNewly, topic.c_str(), 1);
}

int event_syncAckHttp_devListPush_publish(const kivo_subdev_list* subdev, int isnewly) {
  if (!subdev) {
    KIVO_LOGW("topic or subdev is null\n\n");
    return -1;
  }
  return sync_ack(subdev, isnewly);
}

int event_syncAckHttp_subdev_info_publish(const kivo_subdev_info* info, int isnewly) {
  if (!info) {
    KIVO_LOGW("topic or subdev is null\n\n");
    return -1;
  }
  // The linking-list entry becomes a plain record on this stack frame, so it can use the same
  // builder as registered devices.
  const kivo_subdev_list r = record_of(*info);
  return sync_ack(&r, isnewly);
}

int event_syncAckHttp_send(int isRegisterList, kivo_subdev_info_list_t* list, int type) {
  // Copies first (under the registry or the list lock), publications after.
  std::vector<kivo_subdev_list> recs;
  if (isRegisterList) {
    product_subdev_for_each([&](kivo_subdev_list* d) {
      // Only records for which product_dev_type_isPaired reports 0 for `type` are answered.
      if (product_dev_type_isPaired(d->dev_type, type, d->mid) == 0) {
        kivo_subdev_list c{};
        // The copy taken during the walk is what the later publications read, so the registry
        // entry may change once the walk ends.
        product_subdev_copy_plain(d, &c);
        recs.push_back(c);
      }
      return true;
    });
  } else if (list) {
    std::lock_guard<std::mutex> g(list->lock);
    for (const auto& e : list->list)
      if (e && product_dev_type_isPaired(e->dev_type, type, e->mid) == 0) recs.push_back(record_of(*e));
  } else {
    KIVO_LOG_INVALID_ARG("isRegisterList || list");
    return -1;
  }
  KIVO_LOGI("will sync %zu devices\n", recs.size());
  int sent = 0;
  // Each answer goes out with isnewly 0, and a failed one does not stop the rest. Example: 5
  // copies with 1 refused returns 4; nothing matching returns 0, not -1.
  for (const auto& r : recs)
    if (sync_ack(&r, 0) == 0) ++sent;
  return sent;
}
