// The user-timer list: timers per device (per switch channel for central
// controllers), adding, changing and removing them, the limit per model and
// the list as the "Timedat" text. See kivo_timer_app.h.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_mid_config.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "schedule/kivo_timer_app.h"
#include "schedule/kivo_timer_internal.h"

// The list shared by the timer thread and the add, change and remove calls; every access goes
// through oper_lock.
timer_app_list_t timer_app_list;

namespace {

// The longest MAC accepted is one less than the field, so the terminator always fits.
constexpr size_t kMacMax = sizeof(dev_timer_s::mac) - 1;
constexpr size_t kSwitchNameMax = 63;  // a char[64] name with its terminator
// The limit used when a model's config entry has no numeric "timers_max".
constexpr int kTimersMaxDefault = 5;

bool mac_ok(const char* mac) {
  // strnlen stops at kMacMax + 1, so an overlong string is rejected without being read to its end.
  // A null or empty MAC is rejected.
  const size_t n = mac ? strnlen(mac, kMacMax + 1) : 0;
  return n > 0 && n <= kMacMax;
}

// An action the timer can run: a JSON object with "opt" and "p" arrays.
bool action_ok(const char* action) {
  kivo_cjson_ptr a(action ? cJSON_Parse(action) : nullptr);
  return cJSON_IsObject(a.get()) && cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(a.get(), "opt")) &&
         cJSON_IsArray(cJSON_GetObjectItemCaseSensitive(a.get(), "p"));
}

// pday must lie from SINGLE up to PDAY_MAX - 1; hour must be 0–23 and minute 0–59.
bool date_ok(int32_t pday, int32_t hour, int32_t min) {
  return pday >= SINGLE && pday < PDAY_MAX && hour >= 0 && hour <= 23 && min >= 0 && min <= 59;
}

dev_timer_s* find_dev(timer_app_list_t* list, const char* mac) {
  for (dev_timer_s& d : list->dev_timer_list)
    if (strcmp(d.mac, mac) == 0) return &d;
  return nullptr;
}

timer_multi_node_s* find_channel(dev_timer_s* dev, const std::string& name) {
  for (timer_multi_node_s& ch : dev->multi_node)
    if (ch.switch_name == name) return &ch;
  return nullptr;
}

// Where timer `tid` of a device sits: its list and index.
struct node_pos_t {
  std::vector<timer_node_s>* nodes = nullptr;
  size_t index = 0;
  timer_multi_node_s* channel = nullptr;  // central controllers
};

// For plain devices only `node` is searched. For central controllers each channel is searched in
// order, limited to switchName when one is given, and the first match wins. A null `nodes` means
// not found. The pointers stay valid only while the lock is held and the vectors are not resized.
node_pos_t find_node(dev_timer_s* dev, int32_t tid, const char* switchName = nullptr) {
  auto in = [tid](std::vector<timer_node_s>& nodes, node_pos_t* pos) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].timer_id != tid) continue;
      pos->nodes = &nodes;
      pos->index = i;
      return true;
    }
    return false;
  };
  node_pos_t pos;
  if (!dev->isMultiSwitchNode) {
    (void)in(dev->node, &pos);
    return pos;
  }
  for (timer_multi_node_s& ch : dev->multi_node) {
    if (switchName && ch.switch_name != switchName) continue;
    if (in(ch.node, &pos)) {
      pos.channel = &ch;
      return pos;
    }
  }
  return pos;
}

// Drops channels and device records left without timers.
void prune(timer_app_list_t* list) {
  // Channels are emptied first, so a device whose last channel was just removed is dropped in the
  // second pass. Pointers into the list are invalid afterwards.
  for (dev_timer_s& d : list->dev_timer_list)
    std::erase_if(d.multi_node, [](const timer_multi_node_s& ch) { return ch.node.empty(); });
  std::erase_if(list->dev_timer_list,
                [](const dev_timer_s& d) { return d.node.empty() && d.multi_node.empty(); });
}

// The multi-switch flag of a record must be the one asked for.
bool kind_matches(const dev_timer_s* dev, char isMultiSwitch) {
  // Any nonzero isMultiSwitch counts as 1.
  if (dev->isMultiSwitchNode == (isMultiSwitch ? 1 : 0)) return true;
  KIVO_LOGW("dev_timer->isMultiSwitchNode is %d,but the parameter is %d\n", dev->isMultiSwitchNode, isMultiSwitch);
  return false;
}

}  // namespace

// std::mutex is not recursive, so a thread that holds this lock must not call any function here
// that takes it; timer_for_each_locked exists for that case.
std::unique_lock<std::mutex> timer_app_list_lock(timer_app_list_t* list) {
  return std::unique_lock<std::mutex>(list->oper_lock);
}

// The checks run in order, and any failure returns null with a log. The next run is left unset
// until timer_node_Add or timer_node_Modify schedules the node.
std::unique_ptr<timer_node_s> timer_node_create(int32_t tid, int32_t pday, int32_t hour, int32_t min,
                                                int32_t enable, const char* action) {
  if (!action) {
    KIVO_LOGW("action is NULL\n");
    return nullptr;
  }
  if (pday < SINGLE || pday >= PDAY_MAX) {
    KIVO_LOGW("pday is illegal\n");
    return nullptr;
  }
  if (!date_ok(pday, hour, min)) {
    KIVO_LOGW("time %d:%d is illegal\n", hour, min);
    return nullptr;
  }
  if (!action_ok(action)) {
    KIVO_LOGW("action is not an object with opt and p arrays: %.128s\n", action);
    return nullptr;
  }
  auto node = std::make_unique<timer_node_s>();
  node->timer_id = tid;
  node->date_config.pday = static_cast<timer_valid_pday_t>(pday);
  node->date_config.hour = hour;
  node->date_config.min = min;
  node->enable = enable;
  // The action is kept as the caller's text, not re-serialised.
  node->cmd = action;
  return node;
}

// Prints the "opt" array and takes the text from the first "Sw" up to, but not including, the next
// ',' or ']'. Any failure gives an empty name, which the callers reject.
std::string get_timer_node_switch_name(const char* action) {
  kivo_cjson_ptr a(action ? cJSON_Parse(action) : nullptr);
  if (!a) {
    KIVO_LOGW("node->cmd isn't JSON\n");
    return {};
  }
  const cJSON* opt = cJSON_GetObjectItemCaseSensitive(a.get(), "opt");
  if (!opt) {
    KIVO_LOGW("node->cmd haven't opt\n");
    return {};
  }
  if (!cJSON_IsArray(opt)) {
    KIVO_LOGW("opt type isn't ARRAY JSON\n");
    return {};
  }
  kivo_cjson_text printed(cJSON_PrintUnformatted(opt));
  if (!printed) return {};
  const char* start = strstr(printed.get(), "Sw");
  if (!start) {
    KIVO_LOGW("Not include 'Sw'\n");
    return {};
  }
  const size_t len = strcspn(start, ",]");
  // If neither ',' nor ']' follows "Sw", the name has no end and is rejected.
  if (start[len] == '\0') {
    KIVO_LOGW("'Sw' haven't end\n");
    return {};
  }
  // Longer than 63 characters is rejected, so the name fits a char[64] with its terminator.
  if (len > kSwitchNameMax) {
    KIVO_LOGW("'Sw' name of %zu characters is too long\n", len);
    return {};
  }
  std::string name(start, len);
  KIVO_LOGI("'Sw' name is %s\n", name.c_str());
  return name;
}

// Returns 0 when added, -1 for bad arguments, a kind mismatch or no switch name, -2 when the id
// exists on the device, and -3 when the limit is reached. The switch name is worked out before
// taking the lock.
int timer_node_Add(timer_app_list_t* list, std::unique_ptr<timer_node_s> node, const char* mac,
                   char isMultiSwitch, int32_t timers_max) {
  if (!list || !node || !mac || timers_max <= 0) {
    KIVO_LOGW("list or node or mac is NULL,timers_max <= 0\n");
    return -1;
  }
  if (!mac_ok(mac)) {
    KIVO_LOGW("timer device MAC is not valid\n");
    return -1;
  }
  std::string name;
  if (isMultiSwitch) {
    name = get_timer_node_switch_name(node->cmd.c_str());
    if (name.empty()) {
      KIVO_LOGW("the node haven't legal switch name\n");
      return -1;
    }
  }
  {
    auto lock = timer_app_list_lock(list);
    dev_timer_s* dev = find_dev(list, mac);
    if (dev) {
      if (!kind_matches(dev, isMultiSwitch)) return -1;
      // Without a switch name every channel is searched, so a timer id is unique per device, not
      // per channel.
      if (find_node(dev, node->timer_id).nodes) {
        KIVO_LOGW("the %s dev %d timer is exist\n", mac, node->timer_id);
        return -2;
      }
    } else {
      dev_timer_s fresh;
      snprintf(fresh.mac, sizeof fresh.mac, "%s", mac);
      fresh.isMultiSwitchNode = isMultiSwitch ? 1 : 0;
      list->dev_timer_list.push_back(std::move(fresh));
      // `dev` is taken after push_back, which may move the existing records.
      dev = &list->dev_timer_list.back();
    }
    // Each add overwrites the device's limit with the value it passes.
    dev->timers_max = timers_max;
    std::vector<timer_node_s>* nodes = &dev->node;
    if (isMultiSwitch) {
      timer_multi_node_s* ch = find_channel(dev, name);
      if (!ch) {
        dev->multi_node.push_back(timer_multi_node_s{name, timers_max, {}});
        ch = &dev->multi_node.back();
      }
      ch->timers_max = timers_max;
      nodes = &ch->node;
      if (static_cast<int32_t>(nodes->size()) >= timers_max) {
        KIVO_LOGW("the %s dev %s timer count is %zu\n", mac, name.c_str(), nodes->size());
        // prune drops any channel or record that is now left empty.
        prune(list);
        return -3;
      }
    } else if (static_cast<int32_t>(nodes->size()) >= timers_max) {
      KIVO_LOGW("the %s dev timer count is %zu\n", mac, nodes->size());
      return -3;
    }
    // The first run is computed from the wall clock at the moment of adding.
    timer_schedule_from(*node, kivo_clock_wall(), mac);
    nodes->push_back(std::move(*node));
  }
  // The wake comes after the lock is released; it takes only the thread-control lock.
  timer_app_wake();
  return 0;
}

// Replaces timer `tid` with a node built from the arguments. The last run time (date_actived) is
// kept, so rescheduling skips the minute the timer last ran in. Returns 0 or -1.
int timer_node_Modify(timer_app_list_t* list, const char* mac, int32_t tid, int32_t pday, int32_t hour,
                      int32_t min, int32_t enable, const char* action, char isMultiSwitch) {
  if (!list || !mac_ok(mac)) return -1;
  auto fresh = timer_node_create(tid, pday, hour, min, enable, action);
  if (!fresh) return -1;
  std::string name;
  if (isMultiSwitch) {
    name = get_timer_node_switch_name(action);
    if (name.empty()) {
      KIVO_LOGW("the node haven't legal switch name in dev timer exist \n");
      return -1;
    }
  }
  {
    auto lock = timer_app_list_lock(list);
    dev_timer_s* dev = find_dev(list, mac);
    if (!dev) {
      KIVO_LOGW("the %s dev haven't timers\n", mac);
      return -1;
    }
    if (!kind_matches(dev, isMultiSwitch)) return -1;
    node_pos_t pos = find_node(dev, tid);
    if (!pos.nodes) {
      KIVO_LOGW("the %s dev %d timer is not exist\n", mac, tid);
      return -1;
    }
    fresh->date_actived = (*pos.nodes)[pos.index].date_actived;
    if (pos.channel && pos.channel->switch_name != name) {
      // The new action names another channel: the timer moves there.
      timer_multi_node_s* to = find_channel(dev, name);
      // A full target channel returns -1 before anything is erased, so the list is unchanged.
      if (to && static_cast<int32_t>(to->node.size()) >= to->timers_max) {
        KIVO_LOGW("the %s dev %s timer count is %zu\n", mac, name.c_str(), to->node.size());
        return -1;
      }
      // The erase comes before the push_back below, because adding a channel may reallocate
      // multi_node and invalidate pos.nodes.
      pos.nodes->erase(pos.nodes->begin() + static_cast<ptrdiff_t>(pos.index));
      if (!to) {
        // A new channel takes the device's current limit.
        dev->multi_node.push_back(timer_multi_node_s{name, dev->timers_max, {}});
        to = &dev->multi_node.back();
      }
      timer_schedule_from(*fresh, kivo_clock_wall(), mac);
      to->node.push_back(std::move(*fresh));
      // Drops the source channel if the move left it empty; `to` is not used after this.
      prune(list);
    } else {
      timer_schedule_from(*fresh, kivo_clock_wall(), mac);
      (*pos.nodes)[pos.index] = std::move(*fresh);
    }
  }
  timer_app_wake();
  return 0;
}

// There is no wake here; a removed timer is simply not found by the next check. Returns 0 or -1.
int timer_app_delete(timer_app_list_t* list, const char* mac, int32_t tid, char isMultiSwitch) {
  if (!list || !mac_ok(mac)) return -1;
  auto lock = timer_app_list_lock(list);
  dev_timer_s* dev = find_dev(list, mac);
  if (!dev || !kind_matches(dev, isMultiSwitch)) {
    KIVO_LOGW("the %s dev haven't timers of this kind\n", mac);
    return -1;
  }
  node_pos_t pos = find_node(dev, tid);
  if (!pos.nodes) {
    KIVO_LOGW("the %s dev %d timer is not exist\n", mac, tid);
    return -1;
  }
  pos.nodes->erase(pos.nodes->begin() + static_cast<ptrdiff_t>(pos.index));
  prune(list);
  return 0;
}

// Removes the whole record of `mac` by exact match and returns the number of timers dropped; null
// arguments give 0.
int kivo_timer_app_empty(timer_app_list_t* list, const char* mac) {
  if (!list || !mac) return 0;
  auto lock = timer_app_list_lock(list);
  int removed = 0;
  std::erase_if(list->dev_timer_list, [&](const dev_timer_s& d) {
    if (strcmp(d.mac, mac) != 0) return false;
    removed += static_cast<int>(d.node.size());
    for (const timer_multi_node_s& ch : d.multi_node) removed += static_cast<int>(ch.node.size());
    return true;
  });
  if (removed) KIVO_LOGI("%d timers of %s removed\n", removed, mac);
  return removed;
}

int timer_app_count(timer_app_list_t* list) {
  if (!list) return 0;
  auto lock = timer_app_list_lock(list);
  int n = 0;
  timer_for_each_locked(list, [&n](dev_timer_s&, timer_multi_node_s*, timer_node_s&) { ++n; });
  return n;
}

// Visits devices in list order: the plain timers first, then each channel's. `fn` must not add or
// remove entries while the loop runs.
void timer_for_each_locked(timer_app_list_t* list,
                           const std::function<void(dev_timer_s&, timer_multi_node_s*, timer_node_s&)>& fn) {
  for (dev_timer_s& d : list->dev_timer_list) {
    for (timer_node_s& n : d.node) fn(d, nullptr, n);
    for (timer_multi_node_s& ch : d.multi_node)
      for (timer_node_s& n : ch.node) fn(d, &ch, n);
  }
}

// `fn` runs under the list lock, so it must not call anything here that locks. A null switchName
// searches every channel.
int timer_with_node(timer_app_list_t* list, const char* mac, char isMultiSwitch, const char* switchName,
                    int32_t tid, const std::function<void(timer_node_s&)>& fn) {
  if (!list || !mac) return -1;
  auto lock = timer_app_list_lock(list);
  dev_timer_s* dev = find_dev(list, mac);
  if (!dev || !kind_matches(dev, isMultiSwitch)) return -1;
  node_pos_t pos = find_node(dev, tid, switchName);
  if (!pos.nodes) return -1;
  fn((*pos.nodes)[pos.index]);
  return 0;
}

// The caller owns the returned object. Stored text that no longer parses is sent as an empty
// "action" object.
cJSON* timer_entry_json(const char* mac, const timer_node_s& n) {
  cJSON* e = cJSON_CreateObject();
  cJSON_AddStringToObject(e, "mac", mac);
  cJSON_AddNumberToObject(e, "timeid", n.timer_id);
  cJSON* action = cJSON_Parse(n.cmd.c_str());
  cJSON_AddItemToObject(e, "action", action ? action : cJSON_CreateObject());
  cJSON_AddNumberToObject(e, "mday", n.date_config.pday);
  cJSON_AddNumberToObject(e, "hour", n.date_config.hour);
  cJSON_AddNumberToObject(e, "min", n.date_config.min);
  cJSON_AddNumberToObject(e, "enable", n.enable);
  return e;
}

// The lock is held only while the array is built; printing happens after it is released. "list" is
// always present, possibly empty.
std::string timer_app_list_text(timer_app_list_t* list) {
  kivo_cjson_ptr root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "t", "Timedat");
  cJSON* arr = cJSON_AddArrayToObject(root.get(), "list");
  {
    auto lock = timer_app_list_lock(list);
    timer_for_each_locked(list, [arr](dev_timer_s& d, timer_multi_node_s*, timer_node_s& n) {
      cJSON_AddItemToArray(arr, timer_entry_json(d.mac, n));
    });
  }
  kivo_cjson_text text(cJSON_PrintUnformatted(root.get()));
  if (!text) kivo_progress_exit("malloc failed!!!");
  return text.get();
}

// Returns an empty string when the list is null or has no timers; the count and the text are each
// taken under their own lock hold.
std::string timer_app_list_get_Timedat(timer_app_list_t* list) {
  if (!list || timer_app_count(list) == 0) {
    KIVO_LOGI("list is empty\n");
    return {};
  }
  return timer_app_list_text(list);
}

// Each entry goes through timer_node_create and timer_node_Add, so the usual rules apply: an
// incomplete entry, an unregistered device, a duplicate id or a full channel skips that entry.
// Returns the number restored.
int timer_app_restore(timer_app_list_t* list, const cJSON* entries) {
  if (!list || !cJSON_IsArray(entries)) return -1;
  int added = 0;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, entries) {
    const cJSON* mac = cJSON_GetObjectItemCaseSensitive(e, "mac");
    const cJSON* tid = cJSON_GetObjectItemCaseSensitive(e, "timeid");
    const cJSON* action = cJSON_GetObjectItemCaseSensitive(e, "action");
    const cJSON* mday = cJSON_GetObjectItemCaseSensitive(e, "mday");
    const cJSON* hour = cJSON_GetObjectItemCaseSensitive(e, "hour");
    const cJSON* min = cJSON_GetObjectItemCaseSensitive(e, "min");
    const cJSON* enable = cJSON_GetObjectItemCaseSensitive(e, "enable");
    if (!cJSON_IsString(mac) || !mac_ok(mac->valuestring) || !cJSON_IsNumber(tid) || !cJSON_IsObject(action) ||
        !cJSON_IsNumber(mday) || !cJSON_IsNumber(hour) || !cJSON_IsNumber(min) || !cJSON_IsNumber(enable)) {
      KIVO_LOGW("timer entry is incomplete, skipped\n");
      continue;
    }
    const auto dev = product_subdev_snapshot(mac->valuestring);
    if (!dev) {
      KIVO_LOGW("timer of %s: the device is not registered, skipped\n", mac->valuestring);
      continue;
    }
    // The action object is printed back to text because nodes store their action as text.
    kivo_cjson_text text(cJSON_PrintUnformatted(action));
    if (!text) kivo_progress_exit("malloc failed!!!");
    auto node = timer_node_create(tid->valueint, mday->valueint, hour->valueint, min->valueint, enable->valueint,
                                  text.get());
    const int rc = node ? timer_node_Add(list, std::move(node), mac->valuestring,
                                         dev->rec.dev_type == DEV_TYPE_CENTCTRL ? 1 : 0,
                                         kivo_timer_max_quantity_get(dev->rec.mid))
                        : -1;
    if (rc == 0)
      ++added;
    else
      KIVO_LOGW("timer %d of %s was not restored: %d\n", tid->valueint, mac->valuestring, rc);
  }
  KIVO_LOGI("%d timers restored\n", added);
  return added;
}

// Returns -1 when the config or the model's entry is missing, and 5 when the entry has no numeric
// "timers_max".
int kivo_timer_max_quantity_get(const char* mid) {
  const std::shared_ptr<const cJSON> config = get_mid_config_json();
  if (!config) {
    KIVO_LOGW("mid config json is NULL\n");
    return -1;
  }
  const cJSON* model = mid ? cJSON_GetObjectItemCaseSensitive(config.get(), mid) : nullptr;
  if (!model) {
    KIVO_LOGW("mid config json haven't mid[%s] key-value\n", mid ? mid : "");
    return -1;
  }
  const cJSON* max = cJSON_GetObjectItemCaseSensitive(model, "timers_max");
  return cJSON_IsNumber(max) ? max->valueint : kTimersMaxDefault;
}
