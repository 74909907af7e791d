# SPDX-License-Identifier: Apache-2.0
# The fuzz bodies (fuzz/lib and each target's body beside its driver) as one
# library: the fuzz preset links the libFuzzer drivers to it, and the normal
# build links the regression test to it, so fuzz/regressions replays as a test.
file(GLOB PORTOLAN_FUZZ_BODY_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/lib/*.cpp
     ${CMAKE_SOURCE_DIR}/fuzz/*/*.cpp)
add_library(portolan_fuzz_bodies STATIC ${PORTOLAN_FUZZ_BODY_SOURCES})
target_link_libraries(portolan_fuzz_bodies PUBLIC portolan_host PRIVATE portolan_test_warnings)
# fuzz_entry walks each volume once per input (fuzz/entry/WalkOnce.cpp): the
# module's calls to FindFlashMapInFv reach it through the linker.
target_link_options(portolan_fuzz_bodies INTERFACE "LINKER:--wrap=_Z16FindFlashMapInFvjyPyPjS0_")

# Runs inputs through a target's body without the fuzzer, for the coverage
# report (scripts/coverage.sh).
if(PORTOLAN_TESTS)
  add_executable(portolan_fuzz_replay ${CMAKE_SOURCE_DIR}/fuzz/FuzzReplay.cpp)
  target_link_libraries(portolan_fuzz_replay PRIVATE portolan_fuzz_bodies portolan_test_warnings)
endif()
