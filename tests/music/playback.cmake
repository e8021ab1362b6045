# Playback thread and music clock tests. The thread runs against a virtual card:
# an ALSA external I/O plugin of ours (corvalith_vcard), selected through an ALSA
# configuration that only these tests read.

add_library(corvalith_vcard MODULE virtual_card/virtual_card.cpp)
# alsa-lib's plugin symbol macros need PIC, or loading fails on snd_dlsym_start.
target_compile_definitions(corvalith_vcard PRIVATE PIC)
target_link_libraries(corvalith_vcard PRIVATE PkgConfig::ALSA)
set_target_properties(corvalith_vcard PROPERTIES PREFIX "")

# A plugin whose load takes long or never ends (the device "slowload").
add_library(corvalith_slow_plugin MODULE virtual_card/slow_plugin.c)
set_target_properties(corvalith_slow_plugin PROPERTIES PREFIX "")

# ALSA_CONFIG_PATH replaces the system's configuration instead of adding to
# it: the tests name the system's alsa.conf first (the built-in PCM types live
# there), then their own file.
set(CORVALITH_SYSTEM_ALSA_CONF "/usr/share/alsa/alsa.conf" CACHE FILEPATH
  "alsa-lib's top configuration file, as the (possibly emulated) test programs see it")
set(CORVALITH_VCARD_CONF ${CMAKE_CURRENT_BINARY_DIR}/vcard.conf)
file(GENERATE OUTPUT ${CORVALITH_VCARD_CONF}
  INPUT ${CMAKE_CURRENT_SOURCE_DIR}/virtual_card/vcard.conf.in)

# Calls music_start / music_clock / music_stop as a child process: fresh static
# state per run and the exact standard error of the music.
add_executable(music_driver music_driver.cpp)
target_link_libraries(music_driver PRIVATE corvalith_music)

corvalith_add_gtest(music_playback_test
  SOURCES playback_test.cpp
  LIBS corvalith_synth
  LABELS music)
target_compile_definitions(music_playback_test PRIVATE
  MUSIC_DRIVER="$<TARGET_FILE:music_driver>"
  VCARD_CONF="${CORVALITH_VCARD_CONF}"
  SYSTEM_ALSA_CONF="${CORVALITH_SYSTEM_ALSA_CONF}"
  CORVALITH_STUCK_STDERR="$<TARGET_FILE:corvalith_stuck_stderr>")
# The layer whose writes to standard error never return is the cube tests'.
add_dependencies(music_playback_test music_driver corvalith_vcard corvalith_stuck_stderr)

corvalith_add_gtest(music_clock_test
  SOURCES clock_test.cpp
  LIBS corvalith_music
  LABELS music)

# The start and stop as a value, with made-up times.
corvalith_add_gtest(music_state_test
  SOURCES state_test.cpp
  LIBS corvalith_music
  LABELS music)

# The HOME set for alsa-lib, against a fake password database.
corvalith_add_gtest(music_name_lookups_test
  SOURCES name_lookups_test.cpp
  LIBS corvalith_music
  LABELS music)
