// A host bound into a home: the identity that the unit tests, the fuzz targets
// and the benchmarks set up before they feed the pipeline. Free of any test
// framework so that all three can link it.
#pragma once

#include "model/identity/kivo_info.h"

inline constexpr const char* kHome = "a1b2c3d4e5f60001";
inline constexpr const char* kHostMac = "aabbccddeeff0042";
inline constexpr const char* kHomeKey = "HomeKey123456789";
inline constexpr const char* kDefaultKey = KIVO_DEFAULT_KEY;

// Writes the identity MAC file under the board root, installs identity hooks
// that reach nothing outside the process, and sets the default key and model,
// the home MAC and the home key; with `linking_lists`, also creates the
// linking lists. The caller's command runner must answer the Wi-Fi MAC and
// address look-ups. 0, or -1 when a step failed.
int home_identity_setup(bool linking_lists);
