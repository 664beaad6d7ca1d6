// kivo_hc: the resident daemon of the home host. Everything lives in the core
// library; see daemon/kivo_startup.h for the start-up order.
#include "daemon/kivo_startup.h"

int main() { return kivo_main(); }
