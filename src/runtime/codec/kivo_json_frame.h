// Extraction of complete JSON objects from a byte stream by counting braces.
// Quotes are not considered: braces inside string values count.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

// Copies the first complete object of `src` into `dest` (cleared first) when it
// is shorter than `dest_size`; returns the position of its closing brace in
// `src`, or null.
char* kivo_json_package_get(char* src, char* dest, int dest_size);
// Takes the next complete object of `*source` into a new malloc'd `*dest` and
// advances `*source` past it. 0, or -1 when no complete object remains.
int get_json_item_iter_str(char** source, char** dest);
// True when the first `len` bytes of `text` are one complete JSON object and
// nothing else but white space: "{" first, braces balanced outside string
// values (quotes and escapes are followed here), "}" last. A cheap check of
// what a producer hands on; the parser that follows still judges the object.
bool kivo_json_object_complete(const char* text, size_t len);
// Index of the first string element of `array` equal to `str`, or -1.
int array_contains_string(cJSON* array, const char* str);
