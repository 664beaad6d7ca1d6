// Placeholder bodies of the fastcon scene and group entry points: scenes and
// group switching on the radio network are not available in this build; each
// call is logged and fails.
#include "fastcon/kivo_fastcon.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

int kivo_fastcon_scene_broadcast(unsigned int sceneId) {
  kivo_seam_record(__func__, "%u", sceneId);
  KIVO_LOGW("fastcon service is not available (fastcon scene %u)\n", sceneId);
  return -1;
}

int fastcon_device_all_ctrl(uint32_t sId, int pow, int devType, int lum, int colorTemp, int curPercent) {
  kivo_seam_record(__func__, "%u %d %d %d %d %d", sId, pow, devType, lum, colorTemp, curPercent);
  KIVO_LOGW("fastcon service is not available (room %u pow %d type %d lum %d ct %d cur %d)\n", sId, pow, devType, lum,
            colorTemp, curPercent);
  return -1;
}
