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

# Position-independent executables. -fPIE, not the -fPIC that CMake's
# POSITION_INDEPENDENT_CODE would give the static libraries the programs are
# made of: -fPIC reaches the renderer's and the synthesizer's tables through
# the GOT. Shared objects (the tests' preload layers and plugins) keep -fPIC.
set(not_shared "$<NOT:$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>>")
add_compile_options("$<${not_shared}:-fPIE>")
set(executable "$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>")
if(CORVALITH_STATIC)
  # No loader, no shared library: a static position-independent executable
  # relocates itself at start, so its addresses are still randomised.
  add_link_options("$<${executable}:-static-pie>")
else()
  add_link_options("$<${executable}:-pie>")
endif()
