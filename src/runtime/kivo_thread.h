// Named detached threads and the fatal exit.
#pragma once

#include <pthread.h>

// Creates a detached thread named `name` (logged, and set as the thread's
// system name, cut to 15 characters). Returns 0 or the error number.
int kivo_pthread_create_detach(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg,
                               const char* name);

// Logs ">>>>>>>>>%s<<<<<<<<<<<<" with `lastWords` and ends the process with status 1.
[[noreturn]] void kivo_progress_exit(const char* lastWords);

// Allocation helpers for essential buffers: on failure they print the
// out-of-memory report and end the process through kivo_progress_exit.
void* kivo_malloc_or_die(size_t size);
void* kivo_calloc_or_die(size_t count, size_t size);
