// Configuration storage: the parameter file with its copies, the identity MAC
// file, the start-up check that repairs them, the factory wipe and three small
// file helpers used across the daemon.
//
// The parameter file "kivo_params.json" is one JSON object written key by key.
// Every load and save runs under one process-wide lock; a save reads the whole
// file, applies the key and replaces the file atomically (temporary file,
// fsync, rename), then refreshes the ten rolling copies and the copy outside
// the data directory the same way. A power cut therefore leaves either the old
// or the new document, never a torn one. A file that does not parse is never
// copied over the copies: the save starts from the first valid copy instead.
#pragma once

#include <cstddef>

#include "runtime/kivo_raii.h"
#include "runtime/kivo_file_tools.h"

// The type of a persisted value.
enum param_type_t {
  TYPE_STRING = 0,
  TYPE_NUMBER = 1,
  TYPE_ARRAY = 2,  // declared, never used
};

// The formatted document must stay below this size (terminator included);
// a save whose document would not fit is refused with -1, file untouched.
constexpr size_t KIVO_PARAMS_MAX_DOC = 2048;
// Number of rolling copies "params_file_bk_%d" beside the parameter file.
constexpr int KIVO_PARAMS_BACKUP_COUNT = 10;


// Stores one key. `value` is a NUL-terminated string for TYPE_STRING, or an
// integer of `len` bytes (1, 2 or 4) for TYPE_NUMBER. Returns 0 or -1.
int kivo_info_save(const char* key, const void* value, int len, param_type_t type);
// Fetches one key into a field of `len` bytes. A string member is copied with
// at most len - 1 characters and a terminator; a number is narrowed to the
// field's width (1, 2 or 4 bytes). 0, or -1 when the key or the file is
// missing or the file does not parse. A member of another type gives 0 and
// leaves the field unchanged.
int kivo_info_load(const char* key, void* value, int len, param_type_t type);
// The one reader of the parameter file: reads the whole file under the
// parameter-file lock, parses it and hands out a copy of the member `key`.
// 0, or -1 when the file is missing, empty or not a JSON object, or the key is
// absent (each logged once, never with the file's content: it holds keys and
// passwords). kivo_info_load and the local MQTT account reader apply their
// own rules to the member.
int kivo_params_read_member(const char* key, kivo_cjson_ptr* member);

// Start-up check of the parameter file: temporary files left by a save that
// was killed are removed; a missing, empty, unreadable or unparsable file is
// replaced from the first valid copy. Returns 0.
int kivo_params_config_file_comfirm();
// Writes the path of the first valid copy into `out` (at least 256 bytes).
// 0, or -1 when no copy is valid or `out` is null.
int get_backup_right_file_name(char* out);
// 0 when the file exists, is non-empty and holds valid JSON; -1 otherwise.
int configure_file_json_type_verify(const char* path);
// Refreshes the ten copies and the outside copy from the parameter file.
// 0, or -1 when the parameter file is not valid JSON (copies untouched).
int kivo_info_backup();


// Replaces the file `path` with `data` atomically. 0 or -1.
int save_file(const char* path, const char* data);
// The whole file as a new malloc'd string (caller frees); an empty string,
// never null, when the file is missing or unreadable.
char* read_file(const char* path);
