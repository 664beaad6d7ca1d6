// Random keys and numbers. Keys and nonces come from the operating system's
// generator, so they cannot be predicted from the time.
#pragma once

// Writes `length` characters of [0-9a-zA-Z] into `dst` (no terminating zero),
// each drawn uniformly. Returns 0, or -2 for a null `dst` or negative length.
int random_key_create(char* dst, int length);
// A non-negative random 31-bit number.
int kivo_random_32();
