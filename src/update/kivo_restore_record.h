// The restore request record: which cloud backup file to bring back and who
// asked for it (1 the mini app, 2 a cloud command). Set by the requests,
// read by the restore job.
#pragma once

#include <cstdint>

void set_restore_file_id(int64_t id);
int64_t get_restore_file_id();
void set_restore_touch_flag(int flag);
int get_restore_touch_flag();
