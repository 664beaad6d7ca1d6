// Entry points of the fastcon lighting network used by the rest of the host.
#pragma once

// Asks for the rebuild of the fastcon device table from the registry (in 2 s).
// 0.
int fastcon_all_refresh_list();
