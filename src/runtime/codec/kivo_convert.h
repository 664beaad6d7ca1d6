// Calls into the per-model conversion libraries ("<lib dir>lib<mid>.so").
// Each call loads the library, calls the function of the same name with
// (input, output) and returns its result; -1 when the model id is not
// [0-9A-Za-z_]{1,15} or the library or symbol is missing.
#pragma once

#include <mutex>

int hex_to_json(const char* mid, const char* input_buf, char* ecb_buf);
int json_to_hex(const char* mid, const char* input_buf, unsigned char* cmd_buf);
int json_to_rawjson(const char* mid, const char* input_buf, char* ecb_buf);
int rawjson_to_json(const char* mid, const char* input_buf, unsigned char* cmd_buf);

// Held while a conversion library is opened or closed, and by code that forks
// a child to load a library: a child forked while another thread is inside
// the loader would inherit the loader's lock held and hang.
std::mutex& kivo_loader_lock();
