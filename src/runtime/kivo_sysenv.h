// Process and system statistics saved for later diagnosis.
#pragma once

// Copies this process's status, the CPU statistics and the memory statistics
// into the home directory (pid_status, cpu_stat, mem_stat) through the
// command runner. Called when a socket wait or a queue receive fails.
void kivo_system_env_save();
