// The two dispatch tables of the request pipeline, kept as data.
//
// s_handles_list maps an inbound packet's "t" to its command handler and the
// highest key type the command accepts; s_send_handles_list maps an outbound
// message name to its builder. Both are null-terminated arrays of at most 64
// rows and are searched case-insensitively in table order.
//
// Only rows whose handler exists are in the tables. The documented order of
// every command name (with its key type) is kept beside them, so a handler
// added later is inserted at its documented place; a test checks that the
// built rows follow that order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/pipeline/kivo_request.h"

inline constexpr size_t KIVO_HANDLE_TABLE_SLOTS = 64;

// One documented inbound command: its name and key type.
struct kivo_handle_name_t {
  const char* name;
  uint8_t key_type;
};

// The current tables (null-terminated). Tests may have installed others.
const request_handle_t* kivo_handles_list();
const request_send_handle_t* kivo_send_handles_list();

// The documented order of the inbound commands and of the outbound builders.
const kivo_handle_name_t* kivo_handle_names(size_t* count);
const char* const* kivo_send_handle_names(size_t* count);

// The built tables (what kivo_handles_list returns without a test table).
const request_handle_t* kivo_handles_built();
const request_send_handle_t* kivo_send_handles_built();

// Test support: installs a null-terminated table (it must outlive its use);
// null restores the built table.
void kivo_pipeline_set_handles_for_test(const request_handle_t* table);
void kivo_pipeline_set_send_handles_for_test(const request_send_handle_t* table);
