// The failure path of kivo_owned_mutex: one line on standard error and in the
// log, then abort, so a nested or missing lock shows where it happened.
#include "runtime/kivo_owned_mutex.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/kivo_log.h"

void kivo_owned_mutex::fail(const char* what) const {
  fprintf(stderr, "[E] %s lock: %s\n", name_, what);
  KIVO_LOGE("%s lock: %s\n", name_, what);
  abort();
}
