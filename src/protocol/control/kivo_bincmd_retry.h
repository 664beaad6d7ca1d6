// Binary command retry: commands sent to UDP devices are resent until the
// device answers. The retry service is not part of this build yet: its entry
// points log that it is not available and fail.
#pragma once

#include "model/registry/kivo_devtypes.h"

// The queue of binary commands waiting for an answer.
struct kivo_bincmd_list_t;
// The process-wide retry queue (null while the service is not available).
kivo_bincmd_list_t* kivo_bincmd_retry_list();

// The device `mac` answered: its command in hand becomes answered with success
// (isSuccess non-zero) or failure. 0, or -1.
int bincmd_res_handle(kivo_bincmd_list_t* list, const char* mac, int isSuccess);
// Sends the reset command to a UDP device. 0 or -1.
int subdev_udp_reset_command_send(kivo_subdev_list_t* dev);
// Asks a UDP device for its status. 0 or -1.
int subdev_udp_statusCheck_send(kivo_subdev_list_t* dev);
