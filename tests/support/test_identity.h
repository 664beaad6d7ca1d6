// A host bound into a home, shared by the tests that need an identity: the
// pipeline, handler and MQTT tests.
#pragma once

#include "home_identity.h"

// Installs the identity once per process: the Wi-Fi MAC and `eth_ip` answered
// by the recording runner, then the shared home identity with the linking
// lists.
void test_home_identity_setup(const char* eth_ip);
