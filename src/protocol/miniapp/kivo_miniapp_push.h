// Pushes to the phone mini app with repetition until it answers. The push
// service is not part of this build yet: its entry points log that it is not
// available and fail.
#pragma once

#include "model/registry/kivo_devtypes.h"

// Pushes the page `str` to the mini app behind `dev` with repetition. 0 or -1.
int miniApp_retry_response_send(kivo_subdev_list_t* dev, const char* str);
// Cancels the repetition of the pending check-result push.
void checkRes_send_retry_cansle();
