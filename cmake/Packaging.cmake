# Debian package of the three programs: `cpack -G DEB` in a build tree gives
# corvalith-tools_<version>_<arch>.deb for the architecture that tree targets.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CORVALITH_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CORVALITH_DEB_ARCH amd64)
else()
  set(CORVALITH_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvalith-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvalith board bring-up")
set(CPACK_PACKAGE_CONTACT "Corvalith board bring-up <bringup@corvalith.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Board bring-up programs: KMS puzzle-cube demo, I/O probe, eMMC throughput")
set(CPACK_PACKAGE_DESCRIPTION
    "corvalith-cube renders a puzzle cube on the KMS display with a synthesized tune through ALSA, or headless into PPM files; corvalith-io shows colour bars on a framebuffer device and prints the events of an input device; corvalith-emmc measures direct-I/O throughput of a mounted filesystem.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${CORVALITH_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Shared-library dependencies come from the binaries themselves.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # dpkg-shlibdeps reads the arm64 libraries' symbols files from the multiarch
  # dpkg database; it needs to be told the package architecture.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
endif()

include(CPack)
