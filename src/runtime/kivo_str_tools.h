// Small string and path helpers.
#pragma once

#include <cstddef>

// -2 when either is null; otherwise compares the decimal values: -1, 0 or 1.
int compare_numeric_strings(const char* str1, const char* str2);
// Copies `src` to `dest` without the characters equal to `filtChar` (no
// terminating zero; `dest` is expected zeroed). -1 for null arguments.
int string_char_filter(const char* src, char* dest, char filtChar);
// The directory part of `full_path` including its last "/", or "./". -1 for null.
int path_extraction(const char* full_path, char* path);
// Reads "%d月%d日%d时%d分" into the four numbers.
void extract_time_info(const char* datetime_str, int* month, int* day, int* hour, int* minute);
// Copies at most dest_size - 1 bytes of `src` and terminates; when the text is
// cut, the cut falls on a UTF-8 character boundary. Returns the copied length.
size_t kivo_strlcpy_utf8(char* dest, const char* src, size_t dest_size);
// Copies `src` into `dest` only when it fits with its terminator. 0, or -1 (dest untouched).
int kivo_strcpy_checked(char* dest, size_t dest_size, const char* src);
