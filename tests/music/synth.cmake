# The synthesizer alone: unit tests, and synth_dump, a small program that writes
# the first frames of the song as raw S16_LE so that the audio of two builds
# (native and cross) can be compared byte for byte.
add_executable(synth_dump synth_dump.cpp)
target_link_libraries(synth_dump PRIVATE corvalith_synth)

corvalith_add_gtest(synth_test
  SOURCES synth_test.cpp synth_dump_test.cpp
  LIBS corvalith_synth
  LABELS music)
target_compile_definitions(synth_test PRIVATE SYNTH_DUMP_PATH="$<TARGET_FILE:synth_dump>")
add_dependencies(synth_test synth_dump)
