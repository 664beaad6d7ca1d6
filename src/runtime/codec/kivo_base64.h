// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

// Encodes `OrgStringLen` bytes of `OrgString` into `Base64String` (room for
// 4 * ceil(n / 3) + 1 bytes), writes a terminating zero, returns the length.
int Base64Encode(char* OrgString, char* Base64String, int OrgStringLen);
// Decodes `OrgStringLen` characters of `Base64String` into `OrgString` (room
// for len / 4 * 3 + 1 bytes) and returns the byte count. Malformed text (length
// not a multiple of 4, padding anywhere but the end, characters outside the
// alphabet, length not the string's length) or null pointers give 0.
int Base64Decode(char* OrgString, char* Base64String, int OrgStringLen);
