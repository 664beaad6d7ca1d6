// Board-level actions of the daemon that end or restart the system.
//
// They go through the command runner (kivo_shell.h) and the clock, so unit
// tests record the commands instead of running them and wait on a fake clock.
#pragma once

// Flushes the file systems ("sync"), waits 8 s of clock time so pending logs
// and files reach the flash, then asks the board to restart ("reboot").
void kivo_reboot();
