// The linking lists: bounded lists of wired devices (CAN, RS-485) that have
// announced themselves on the field buses, kept in the host record as
// `list_can_linking` (100), `list_485_linking` (200) and `subLinkingList`
// (300, both buses).
//
// Each list has its own mutex, held for one scan, append or removal; the
// duplicate check and the append of one add happen under one hold. Readers get
// copies of records, never pointers into a list.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "model/registry/kivo_devtypes.h"

// Creates an empty list of capacity `size` in *list (kept when it exists). 0 / -1.
int product_subdev_info_list_init(kivo_subdev_info_list_t** list, uint32_t size);
// Frees a list made by product_subdev_info_list_init and clears *list.
void product_subdev_info_list_free(kivo_subdev_info_list_t** list);
// 0 and a copy in `out` (when given) when `mac` is on the list; -1 otherwise.
int product_subdev_info_list_get(kivo_subdev_info_list_t* list, const char* mac, kivo_subdev_info_t* out);
// Appends a copy; returns its index, or -1 (full, duplicate MAC, null arguments).
int product_subdev_info_list_add(kivo_subdev_info_list_t* list, const kivo_subdev_info_t* info);
// Removes by MAC (the last record moves into the hole). 0, or -1 on null arguments.
int product_subdev_info_list_remove(kivo_subdev_info_list_t* list, const char* mac);
uint32_t product_subdev_info_list_count(kivo_subdev_info_list_t* list);

// Adds to the list of the record's type and, on success, to subLinkingList.
int kivo_linkinglist_dev_add(const kivo_subdev_info_t* info);
int kivo_linkinglist_dev_remove(const char* mac, int type);
// Looks `mac` up on subLinkingList (isSumList) or the type's list; copies the
// record into `out` when given. 0 found, -1 not.
int product_linkinglist_dev_get(const char* mac, int type, int isSumList, kivo_subdev_info_t* out);
int product_linkinglist_candev_add(const char* mac, const char* mid);
int product_linkinglist_485dev_add(const char* mac, const char* mid);
int product_linkinglist_linedev_online(const char* mac, int type);
int product_linkinglist_linedev_offline(const char* mac, int type);
// Array of {"mac","macId","name","roomId","mid","hid","key","ver","vender"}
// from index `start` of the list; the caller owns it.
cJSON* product_devList_info_jsonArry_get(kivo_subdev_info_list_t* list, uint32_t start, uint32_t max, int filter);
// Creates one list of the host record: `which` 0 CAN, 1 RS-485, 2 all lines.
int product_linkinglist_create(int which, uint32_t capacity);
// Creates the three lists of the host record with their capacities.
int product_linkinglists_init();
