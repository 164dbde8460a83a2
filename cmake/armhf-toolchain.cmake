# Cross build for the device: 32-bit ARMv7 hard-float, with Debian's cross compiler and armhf multiarch libraries.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# Libraries and packages come from the armhf multiarch directories only; host tools stay on the host.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Test executables run under user-mode emulation.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
# pkg-config (used to find OpenSSL) must describe the armhf libraries, not the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
# Unpacked armhf archives that cannot be installed beside the host's (scripts/install-deps.sh).
set(VELKORA_CROSS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/deps/armhf")
