// Wiring of the bus handlers to the services they call (installed at start-up).
#pragma once

// Installs the bus handlers' hooks with the services present in this build.
void kivo_bus_wiring_install();
