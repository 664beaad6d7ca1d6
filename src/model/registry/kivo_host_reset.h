// Factory reset of the host: the stored identity and configuration wiped, the
// registry saver stopped first so no save of the old home follows the wipe.
// It sits beside the registry because every caller (the bus's "reset" key,
// the host's own commands) is above it and it only reaches down.
#pragma once

// Optional pre-events, an optional operation-log record, the wipe, optional
// post-events, optional reboot.
void kivo_host_reset(void (*enter_handle)(), void (*exit_handle)(), unsigned char isReboot, const char* record);

// The two steps of the key reset around the wipe: each waits
// kKeyResetStepMs, so the cloud disconnect and the bus announcements leave
// before the stored identity goes, and the wipe settles before the reboot.
inline constexpr int kKeyResetStepMs = 7000;
void host_delete_preHanle();
void host_delete_postHanle();
