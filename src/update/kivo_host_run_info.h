// The host run information reported in the host status (CAN and RS-485
// state, addresses, plug-in versions, system status).
#pragma once

// Refreshes the reported record. 0 or -1.
int set_host_run_info();
