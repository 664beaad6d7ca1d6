// Entry points of the fastcon lighting network used by the rest of the host.
#pragma once

// Rebuilds the fastcon device table from the radio module's lists. 0 or -1.
int fastcon_all_refresh_list();
