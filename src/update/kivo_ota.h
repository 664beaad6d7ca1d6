// Software update over HTTP. The update service is not part of this build
// yet: its entry point logs that it is not available and fails.
#pragma once

// Starts the update from `url` on its own thread. 0, or -1.
int kivo_ota_thread(const char* url);
