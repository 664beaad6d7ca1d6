// Extraction of complete JSON objects from a byte stream by counting braces.
// Quotes are not considered: braces inside string values count.
#pragma once

#include <cjson/cJSON.h>

// Copies the first complete object of `src` into `dest` (cleared first) when it
// is shorter than `dest_size`; returns the position of its closing brace in
// `src`, or null.
char* kivo_json_package_get(char* src, char* dest, int dest_size);
// Takes the next complete object of `*source` into a new malloc'd `*dest` and
// advances `*source` past it. 0, or -1 when no complete object remains.
int get_json_item_iter_str(char** source, char** dest);
// Index of the first string element of `array` equal to `str`, or -1.
int array_contains_string(cJSON* array, const char* str);
