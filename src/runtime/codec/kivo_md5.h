// MD5 digests of strings and files as hexadecimal text.
#pragma once

// MD5 of the NUL-terminated `input` as 32 upper-case hex digits plus a zero.
void md5_to_hex_string(const char* input, char* output);
// The same with lower-case digits.
void md5_to_hex_string_small(const char* input, char* output);
// Upper-case MD5 text of the file's contents up to the first zero byte, in a
// new 129-byte buffer the caller frees; null on failure.
char* md5_compute_file_string(const char* file_path);
// First 32 characters of "md5sum <file>" into `output` (33 bytes). 0 or -1.
int file_md5sum_get(const char* file_path, char* output);
// Runs "md5sum -c" on a checksum list; 0 only when the command succeeds.
int kivo_file_md5_verify(const char* md5_path);
