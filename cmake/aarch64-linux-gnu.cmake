# Cross build for the board's 64-bit Arm Linux (Debian's crossbuild-essential-arm64
# and the arm64 -dev packages, see scripts/setup-cross). Tests run through
# qemu-user, since the build machine has no binfmt handler for arm64: the
# emulator is also what test discovery (gtest_discover_tests) runs the test
# binaries with, and -L gives it the arm64 loader and libstdc++. Always run
# board binaries through this emulator line.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: libraries and package configurations under /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The build machine's own (amd64) libraries and package configurations share
# the /usr prefix; they must never be linked into the board's binaries.
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake/GTest
    /usr/lib/x86_64-linux-gnu/cmake/cJSON
    /usr/lib/x86_64-linux-gnu/cmake/eclipse-paho-mqtt-c
    /usr/lib/x86_64-linux-gnu/cmake/benchmark)
# The loader comes from the cross sysroot (-L); its C library must come from
# there too. Without LD_LIBRARY_PATH the machine's ld.so.cache sends the loader
# to the multiarch libc6:arm64 (another release of the same glibc), and the
# mismatched pair hangs in the first pthread_create.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/usr/aarch64-linux-gnu;-E;LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
# Debian 12 has no pkg-config wrapper for the cross target: point it at the
# arm64 .pc files (hiredis is found through pkg-config).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
