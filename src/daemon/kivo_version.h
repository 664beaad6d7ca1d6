// The daemon's command line: with no argument it starts; "--version" and
// "--help" print and end. What the build is comes from CMake at configure time.
#pragma once

#include <cstdio>

// One line each: version, commit, build type, target ("name value").
const char* kivo_version_text();
// The usage text.
const char* kivo_usage_text();
// Reads the arguments. -1: no argument, start the daemon; otherwise the exit
// status after printing (0 for --version/--help on `out`, 2 for anything else,
// with the usage on `err`).
int kivo_command_line(int argc, const char* const* argv, FILE* out, FILE* err);
