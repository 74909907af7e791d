# SPDX-License-Identifier: Apache-2.0
# Firmware code that the host build compiles as well, so that tests run the
# very code the firmware runs: the report code the boot stub and the observer
# PEIM share (firmware/report), and the Foundation probe (firmware/boot/probe).
# The firmware builds compile the same sources with their own flags into their
# images; with the tests, the host build makes a library of each:
#   portolan_report_host            the program that links it defines PutChar, the one character sink
#   portolan_foundation_probe_host  FoundationProbeEntry, run under the host Foundation
set(PORTOLAN_REPORT_SOURCES
  ${CMAKE_SOURCE_DIR}/firmware/report/ReportOut.cpp
  ${CMAKE_SOURCE_DIR}/firmware/report/HobReport.cpp
  ${CMAKE_SOURCE_DIR}/firmware/report/QueryReport.cpp)
set(PORTOLAN_PROBE_SOURCES ${CMAKE_SOURCE_DIR}/firmware/boot/probe/FoundationProbe.cpp)

if(PORTOLAN_TESTS)
  add_library(portolan_report_host STATIC ${PORTOLAN_REPORT_SOURCES})
  add_library(portolan_foundation_probe_host STATIC ${PORTOLAN_PROBE_SOURCES})
  foreach(library IN ITEMS portolan_report_host portolan_foundation_probe_host)
    target_link_libraries(${library} PUBLIC portolan_module)  # its headers, and the host platform for the probe
    target_compile_options(${library} PRIVATE ${PORTOLAN_MODULE_FLAGS})
  endforeach()
endif()
