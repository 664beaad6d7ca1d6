// The restore request record: which cloud backup file to bring back, the MAC
// of the host that made it, the file service it lives on ("dev", "test" or
// another text for production) and who asked for it (1 the mini app, 2 a
// cloud command). Set by the requests, read by the restore job.
#pragma once

#include <cstdint>
#include <string>

void set_restore_file_id(int64_t id);
int64_t get_restore_file_id();
void set_restore_touch_flag(int flag);
int get_restore_touch_flag();
// MAC text of the host that made the backup (at most 16 characters kept).
void set_restore_file_mac(const char* mac);
std::string get_restore_file_mac();
// The download service of a mini-app restore (at most 9 characters kept).
void set_restore_file_download_flag(const char* env);
std::string get_restore_file_download_flag();
