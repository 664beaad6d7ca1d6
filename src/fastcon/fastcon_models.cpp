// The fastcon model table. See fastcon_models.h.
#include "fastcon/fastcon_models.h"

#include <cstring>

namespace {

// Shared traits of the three silent panel rows (70718, 70724, 70725): never polled, a query is
// answered by the host with the idle status, and a key is freed by binding it to the free scene;
// 70725 adds backlight.
constexpr uint16_t kSilentPanel = FA_MODEL_SILENT | FA_MODEL_IDLE_ON_QUERY | FA_MODEL_KEY_FREE_SCENE;

// mid, status length, gangs, binding devicetype, unconfirmed scene result,
// reset, traits, idle status and its length.
constexpr fastcon_model_t kModels[] = {
    {"80401", 15, 4, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_ROOM_BY_KEY | FA_MODEL_DEFER_SCENE_DELETE, {}, 0},
    {"80601", 15, 0, 0, FA_UNCONFIRMED_BIND_500, FA_RESET_SCENE_SWITCH, FA_MODEL_BIND_REPLY, {}, 0},
    {"80501", 18, 0, 2, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_CURTAIN, {}, 0},
    {"70711", 18, 0, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, FA_MODEL_CURTAIN, {}, 0},
    {"70713", 18, 0, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, FA_MODEL_CURTAIN, {}, 0},
    {"80802", 21, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, 0, {}, 0},
    {"70314", 17, 0, 1, FA_UNCONFIRMED_SET_200, FA_RESET_CTRL, FA_MODEL_COLOUR_LIGHT, {}, 0},
    {"70315", 17, 0, 1, FA_UNCONFIRMED_SET_200, FA_RESET_CTRL, FA_MODEL_COLOUR_LIGHT, {}, 0},
    {"70361", 17, 0, 0, FA_UNCONFIRMED_SET_200, FA_RESET_CTRL, FA_MODEL_COLOUR_LIGHT, {}, 0},
    {"70362", 17, 0, 0, FA_UNCONFIRMED_SET_200, FA_RESET_CTRL, FA_MODEL_COLOUR_LIGHT, {}, 0},
    {"70710", 17, 0, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, FA_MODEL_SILENT | FA_MODEL_LIMIT_CURTAIN, {}, 0},
    {"70722", 17, 0, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, 0, {}, 0},
    {"70701", 14, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT, {0x30, 0x00, 0x02, 0x02}, 4},
    {"70702", 14, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT, {0x30, 0x02, 0x02, 0x02}, 4},
    {"70703", 14, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT, {0x30, 0x02, 0x02, 0x02}, 4},
    {"70704", 16, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT, {0x50, 0x04, 0x01, 0x01, 0x3C, 0x02}, 6},
    {"80205", 16, 0, 0, FA_UNCONFIRMED_BIND_500, FA_RESET_CUBE, FA_MODEL_SILENT | FA_MODEL_BIND_REPLY | FA_MODEL_CUBE,
     {0x50, 0x08, 0x02, 0x05, 0x16, 0x65}, 6},
    {"70720", 13, 0, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, 0, {}, 0},
    {"70721", 13, 2, 0, FA_UNCONFIRMED_SET_SCENE_200, FA_RESET_CTRL, FA_MODEL_DEFER_SCENE_DELETE, {}, 0},
    {"70726", 13, 2, 0, FA_UNCONFIRMED_BIND_200, FA_RESET_CTRL,
     FA_MODEL_BACKLIGHT | FA_MODEL_LARGE_PANEL | FA_MODEL_DEFER_SCENE_DELETE, {}, 0},
    {"70723", 25, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, 0, {}, 0},
    {"70727", 12, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT | FA_MODEL_MOTION_SENSOR, {0x10, 0x02}, 2},
    {"70709", 0, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, FA_MODEL_SILENT, {}, 0},
    {"70718", 0, 0, 0, FA_UNCONFIRMED_BIND_200, FA_RESET_CTRL, kSilentPanel, {0x50, 0x07, 0x07, 0x18, 0x10, 0x01}, 6},
    {"70724", 0, 0, 0, FA_UNCONFIRMED_BIND_200, FA_RESET_CTRL, kSilentPanel, {0x50, 0x07, 0x07, 0x24, 0x10, 0x01}, 6},
    {"70725", 0, 0, 0, FA_UNCONFIRMED_BIND_200, FA_RESET_CTRL, kSilentPanel | FA_MODEL_BACKLIGHT,
     {0x50, 0x07, 0x07, 0x25, 0x10, 0x01}, 6},
};

// Returned for a null or unmatched mid: status length 0 so nothing is published, no traits so it
// is polled like any device, scene-set result 500, control resets. It is not in kModels, so
// fastcon_models_with and fastcon_models never return it.
constexpr fastcon_model_t kUnknown = {"", 0, 0, 0, FA_UNCONFIRMED_SET_500, FA_RESET_CTRL, 0, {}, 0};

}  // namespace

// Linear strcmp search in table order; the first matching row wins. The reference points into
// static storage and stays valid for the whole program.
const fastcon_model_t& fastcon_model(const char* mid) {
  // The null check keeps strcmp from reading a null pointer.
  if (mid != nullptr)
    for (const fastcon_model_t& m : kModels)
      if (strcmp(m.mid, mid) == 0) return m;
  return kUnknown;
}

// Every requested bit must be set. For example, 70725 with FA_MODEL_SILENT | FA_MODEL_BACKLIGHT
// gives true, while 70726 (backlight, not silent) gives false; traits 0 is true for any mid.
bool fastcon_model_has(const char* mid, uint16_t traits) { return (fastcon_model(mid).traits & traits) == traits; }

// Same all-bits test as fastcon_model_has, so traits 0 yields all 26 ids. The pointers are the
// rows' string literals and never dangle.
std::vector<const char*> fastcon_models_with(uint16_t traits) {
  std::vector<const char*> out;
  for (const fastcon_model_t& m : kModels)
    if ((m.traits & traits) == traits) out.push_back(m.mid);
  return out;
}

// The count is fixed at compile time; a null `count` is allowed and only skips the write.
const fastcon_model_t* fastcon_models(size_t* count) {
  if (count != nullptr) *count = sizeof kModels / sizeof kModels[0];
  return kModels;
}
