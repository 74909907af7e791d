# SPDX-License-Identifier: Apache-2.0
# Host programs the build runs on its own outputs (tools/): above host/, they
# link its libraries. The first stage of the portolan command always; those
# that work on the firmware's outputs with the firmware build.

# Layout file -> image bytes, before the portolan command that embeds the sample is linked.
add_executable(portolan-build-layout ${CMAKE_SOURCE_DIR}/tools/BuildLayout.cpp)
target_link_libraries(portolan-build-layout PRIVATE portolan_host portolan_host_warnings)

if(PORTOLAN_FIRMWARE)
  add_executable(portolan_make_peim_ffs ${CMAKE_SOURCE_DIR}/tools/MakePeimFfs.cpp)
  target_link_libraries(portolan_make_peim_ffs PRIVATE portolan_host portolan_host_warnings)
  add_executable(portolan_compact_pe32 ${CMAKE_SOURCE_DIR}/tools/CompactPe32.cpp)
  target_link_libraries(portolan_compact_pe32 PRIVATE portolan_host portolan_host_warnings)
  add_executable(portolan_firmware_report ${CMAKE_SOURCE_DIR}/tools/FirmwareReport.cpp)
  target_link_libraries(portolan_firmware_report PRIVATE portolan_host portolan_host_warnings)
endif()
