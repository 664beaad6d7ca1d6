// The BLE data channel to the phone.
//
// The BLE provisioning service is not part of this build yet:
// kivo_bt_data_send logs that the service is not available and fails (-1).
#pragma once

#include <cstddef>

// Queues a reply for the phone (chunked when long). 0 queued, -1 refused.
int kivo_bt_data_send(const char* data, size_t len);
