# Cross build for the 64-bit ARM board with Debian's cross compiler and the
# arm64 multiarch libraries (dpkg --add-architecture arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CORVALITH_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CORVALITH_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CORVALITH_TRIPLET}-g++)

# Libraries and packages come from the arm64 multiarch tree; programs (pkg-config,
# the emulator) from the host.
set(CMAKE_LIBRARY_ARCHITECTURE ${CORVALITH_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${CORVALITH_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Tests run the aarch64 binaries under user-mode emulation; no binfmt needed.
# The dynamic linker and libraries come from the arm64 multiarch packages
# (libc6:arm64, libstdc++6:arm64), found at their usual paths. No
# "-L /usr/aarch64-linux-gnu": that prefix gives the cross package's dynamic
# loader, which does not match the multiarch libc, and then thread creation
# and fork spin forever under qemu-user.
find_program(CORVALITH_QEMU_AARCH64 NAMES qemu-aarch64-static qemu-aarch64)
if(CORVALITH_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVALITH_QEMU_AARCH64})
endif()
