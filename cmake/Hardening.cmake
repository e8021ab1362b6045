# Hardening of every binary of every build (programs, tests and benchmarks
# alike, so that what is measured and tested is what ships): stack protector,
# stack clash protection, fortified C library calls where the build optimises,
# full RELRO with immediate binding, position-independent executables, and
# branch protection (pointer authentication, BTI) on aarch64. None of these
# touches floating-point arithmetic: frames and audio stay bit-exact.

add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# _FORTIFY_SOURCE needs optimisation; the sanitizer builds are Debug builds.
set(optimised "$<CONFIG:Release,RelWithDebInfo,MinSizeRel>")
add_compile_options("$<${optimised}:-U_FORTIFY_SOURCE>" "$<${optimised}:-D_FORTIFY_SOURCE=2>")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
add_link_options(-Wl,-z,relro -Wl,-z,now)

set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(CORVALITH_STATIC)
  # No loader, no shared library: a static position-independent executable
  # relocates itself at start, so its addresses are still randomised.
  add_link_options(-static-pie)
else()
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES C CXX)
endif()
