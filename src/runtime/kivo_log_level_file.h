// Run-time control of the panel and fastcon log masks.
//
// An operator writes a number into a small file; a poller thread applies it
// within 10 s and empties the file. The panel thread keeps only values of 0 or
// more; the fastcon thread keeps the low 8 bits of any value.
#pragma once

enum kivo_level_file_kind_t {
  KIVO_LEVEL_FILE_PANEL,
  KIVO_LEVEL_FILE_FASTCON,
};

// One round of the poller on an open descriptor: reads up to 32 bytes, applies
// the number found, truncates the file. Returns 1 when a value was read, else 0.
int kivo_level_file_poll_once(int fd, kivo_level_file_kind_t kind);

// Starts the detached thread "log_level_update" over the panel level file. 0 or -1.
int server_log_module();
// Starts the thread that maintains the fastcon mask. 1 on success, 0 on failure.
int fastcon_log_thread_create();
