// Software update over HTTP. The update service is not part of this build
// yet: its entry point logs that it is not available and fails.
#pragma once

#include <string>

// Starts the update from `url` on its own thread. 0, or -1.
int kivo_ota_thread(const char* url);
// Asks the version service for the latest host version: its 4-character
// text, or "" when there is none.
std::string kivo_ota_version_check();
