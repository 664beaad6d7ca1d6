// Per-model plug-in libraries kept up to date from the cloud's release
// topics. The plug-in service is not part of this build yet: its entry point
// is a placeholder (kivo_so_seam.cpp) that records its call and logs that the
// service is not available.
#pragma once

// Adds the release-topic subscription of model `mid`.
void so_mqtt_sub_list_add(const char* mid);
