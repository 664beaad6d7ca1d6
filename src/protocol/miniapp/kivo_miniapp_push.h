// Pushes to the phone mini app with repetition until it answers.
//
// A page is a JSON text kept in the mini app's registry entry (`data`, 5120
// bytes); event 4106 asks the pipeline to send it with the "miniAppRes"
// builder. It goes out at once and then once a second, at most ten more
// times, until an acknowledgement cancels the repetition. There is one page
// and one repetition timer: a new page replaces the repetition of the last.
//
// Long answers (which devices are online, which failed a check, the device
// list) go out page by page: each acknowledgement asks for the page at the
// next index, and indexes never go backwards within one push sequence.
//
// Threads: the handlers call these on the pipeline thread, other services
// from their own; the repetition timer fires on the timer thread. The page is
// written into the entry under the registry lock, the lock the builder that
// reads it holds, and the push state has its own mutex.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "model/registry/kivo_devtypes.h"

// Longest page: one less than the 5120-byte limit of a record's status text.
inline constexpr size_t KIVO_MINIAPP_PAGE_MAX = KIVO_SUBDEV_DATA_SIZE - 1;
// Entries examined per online page, MACs per check-result page, devices per list page.
inline constexpr int KIVO_ONLINE_PAGE = 100;
inline constexpr int KIVO_CHECKRES_PAGE = 100;
inline constexpr int KIVO_DEVLIST_PAGE = 10;

// Pushes the page `str` to the mini app behind `dev` (looked up again by its
// MAC) with repetition. -1 for a null argument, an unregistered target or a
// page of KIVO_SUBDEV_DATA_SIZE bytes or more (nothing changes then); else 0.
int miniApp_retry_response_send(kivo_subdev_list_t* dev, const char* str);
// Cancels the repetition of the pending page (the next expiry stops the timer).
void checkRes_send_retry_cansle();

// Tells the mini app how its activation ended: {"t":"activationPush","r":200}
// when the pairing completed, "r" 500 when it timed out; pushed with
// repetition to the "miniApp" entry. 0, or -1 when the mini app is not bound.
int miniApp_activation_res_push(int isSuccess);

// Online page {"t":"DevOnlinePush","online":[…],"offline":[…],"sum","i"}
// from `index` (0 with flag_start). A null `dev` means the "miniApp" entry.
// 0 (also when nothing is left to send or the index went backwards), -1.
int checkRes_devOnlinePush_send(kivo_subdev_list_t* dev, int index, bool flag_start);
// Check-result page {"t":"CheckResPush","failDev":[…],"i","sum","checkId"};
// flag_start begins a new check (new id, failed devices collected now).
int checkRes_checkResPush_send(kivo_subdev_list_t* dev, int index, bool flag_start);
// Device-list page of at most 10 devices from `index`: registered devices of
// kind `type` (isRegisterList; `list` is the host record) or the entries of
// the linking list `list`. 0 (also when there is no page), -1.
int kivo_miniApp_devListPush_send(kivo_subdev_list_t* dev, bool isRegisterList, int index, void* list, int type);
// {"t":"devListPush","i","sum","devList"} pushed with repetition (takes
// `devList_jarry`). 0 or -1.
int miniApp_devListPush_Package_send(kivo_subdev_list_t* dev, int index, int sum, cJSON* devList_jarry);

// The next page index after an acknowledgement {"i","num"}, computed in 64
// bits: -1 when the members are missing, negative, or the sum does not fit an
// int (nothing is sent then).
long long kivo_miniapp_next_index(const cJSON* root);

// Test support: the repeats sent for the current page, whether the timer
// runs, the check id; forgets the timer and every push state.
int kivo_miniapp_repeat();
bool kivo_miniapp_timer_running();
int kivo_miniapp_check_id();
void kivo_miniapp_reset_for_test();
