# Debian package of the three programs: `cpack -G DEB` in a build tree gives
# corvalith-tools_<version>_<arch>.deb for the architecture that tree targets.
# The static build (CORVALITH_STATIC) makes a tarball instead: `cpack -G TGZ`
# gives corvalith-tools-<version>-aarch64-static.tar.gz with bin/, the manual
# pages under share/man/man1/ and a README; built for a display driver other
# than the default one, corvalith-tools-<version>-aarch64-static-<driver>.tar.gz.

# Manual pages, compressed as Debian installs them (no name, no time stamp).
set(man_pages corvalith-cube corvalith-io corvalith-emmc)
set(man_gz "")
foreach(page IN LISTS man_pages)
  set(out ${CMAKE_BINARY_DIR}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page}.1 > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}.1
    VERBATIM)
  list(APPEND man_gz ${out})
endforeach()
set(changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(corvalith_docs ALL DEPENDS ${man_gz} ${changelog_gz})
install(FILES ${man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# Debian's documentation directory of the package: changelog and copyright.
set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvalith-tools)
install(FILES ${changelog_gz} ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${doc_dir})
if(CORVALITH_STATIC)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README.static DESTINATION . RENAME README)
endif()

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(CORVALITH_DEB_ARCH arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(CORVALITH_DEB_ARCH amd64)
else()
  set(CORVALITH_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_NAME corvalith-tools)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Corvalith board bring-up")
set(CPACK_PACKAGE_CONTACT "Corvalith board bring-up <bringup@corvalith.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Board bring-up programs: KMS puzzle-cube demo, I/O probe, eMMC throughput")
# The extended description, wrapped as Debian wants it (lines under 80 columns).
set(CPACK_PACKAGE_DESCRIPTION
"Three programs for bringing up and demonstrating a Linux board:
corvalith-cube renders a puzzle cube on the KMS display with a synthesized
tune through ALSA, or headless into PPM files; corvalith-io shows colour bars
on a framebuffer device and prints the events of an input device;
corvalith-emmc measures the direct-I/O throughput of a mounted filesystem.")
set(CPACK_STRIP_FILES ON)
if(CORVALITH_STATIC)
  set(CPACK_GENERATOR TGZ)
  # A cube for another display than the default one refuses the board's
  # display and drives only that one: the tarball says which.
  set(tarball_driver "")
  if(NOT CORVALITH_DRM_DRIVER STREQUAL CORVALITH_DEFAULT_DRM_DRIVER)
    set(tarball_driver "-${CORVALITH_DRM_DRIVER}")
  endif()
  set(CPACK_PACKAGE_FILE_NAME
      "corvalith-tools-${PROJECT_VERSION}-${CMAKE_SYSTEM_PROCESSOR}-static${tarball_driver}")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
endif()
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
