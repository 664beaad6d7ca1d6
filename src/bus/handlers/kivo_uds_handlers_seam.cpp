// Placeholder bodies of the bus event handlers: each logs that it was reached
// and does nothing else yet.
#include "bus/handlers/kivo_uds_handlers.h"

#include "runtime/kivo_log.h"

// Expands to a definition with the handler's exact signature. The payload parameter is left
// unnamed so it goes unused without a warning, #fn turns the function name into the logged text,
// and the 0 returned is not the -1 that the receive path logs as a failure.
#define SEAM(fn)                                                      \
  int fn(const char* topic, const cJSON*) {                           \
    KIVO_LOGW("bus handler %s is not built yet: [%s]\n", #fn, topic); \
    return 0;                                                         \
  }

// There is one expansion per declaration in kivo_uds_handlers.h. A declared handler that is not
// listed here has no definition, and referencing it fails at link time.
SEAM(evnt_handler_cb_envType0)
SEAM(evnt_handler_cb_envType1)
SEAM(evnt_handler_cb_envType4)
SEAM(evnt_handler_cb_envType5)
SEAM(evnt_handler_cb_envType7)
SEAM(evnt_handler_cb_jsonStatus)
SEAM(evnt_handler_cb_frames)
SEAM(evnt_handler_cb_jsonReq)
SEAM(evnt_handler_cb_binStatus)
SEAM(evnt_handler_cb_jsonResp)
SEAM(evnt_handler_cb_linkBroc)
SEAM(evnt_handler_cb_envPersist)
SEAM(evnt_handler_cb_timeInfo)
SEAM(evnt_handler_cb_roomSet)
SEAM(evnt_handler_cb_sceneSet)
SEAM(evnt_handler_cb_soUpdate)
SEAM(evnt_handler_cb_hb)
SEAM(evnt_handler_cb_sceneBroc)
SEAM(evnt_handler_cb_notive)
SEAM(evnt_handler_cb_BindRsp)
SEAM(evnt_handler_cb_appInfo)
SEAM(evnt_handler_cb_mAppResore)
SEAM(evnt_handler_cb_mAppRequest)
SEAM(evnt_handler_cb_udpDevCheck)
