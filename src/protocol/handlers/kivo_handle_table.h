// The two dispatch tables of the request pipeline, kept as data.
//
// s_handles_list maps an inbound packet's "t" to its command handler and the
// highest key type the command accepts; s_send_handles_list maps an outbound
// message name to its builder. Each holds every command name once; the
// pipeline searches a table in row order, case-insensitively, so the first
// matching row wins;
// a handler not part of this build is a null handler in its row. Both tables
// end with a row whose name is null.
#pragma once

#include "protocol/pipeline/kivo_request.h"

// The command table the daemon installs in the pipeline (kivo_pipeline_set_handles).
const request_handle_t* kivo_handles_built();

// True for a handler the table runs whole inside its device's registry
// section (called with the registry lock held and the live entry); the other
// handlers are called without the lock.
bool kivo_handle_in_section(request_func_t fn);
