# SPDX-License-Identifier: Apache-2.0
# The boot stub: our own minimal SEC and PEI Foundation for QEMU, a flat
# binary for [0xFFFF8000, 4 GiB) built with clang for bare-metal i686 and
# linked with ld.lld. The host build may use any compiler; this one always
# drives clang itself, like the PEIM's build.
find_program(PORTOLAN_BOOT_CLANG NAMES clang++-14 clang++)
find_program(PORTOLAN_BOOT_LLD NAMES ld.lld-14 ld.lld)
find_program(PORTOLAN_BOOT_OBJCOPY NAMES llvm-objcopy-14 llvm-objcopy)
if(NOT PORTOLAN_BOOT_CLANG OR NOT PORTOLAN_BOOT_LLD OR NOT PORTOLAN_BOOT_OBJCOPY)
  message(FATAL_ERROR "The boot stub needs clang++, ld.lld and llvm-objcopy: run scripts/deps.sh, or configure "
                      "with -DPORTOLAN_FIRMWARE=OFF")
endif()

set(PORTOLAN_BOOT_DIR ${CMAKE_SOURCE_DIR}/firmware/boot)
set(PORTOLAN_BOOT_OUT ${CMAKE_BINARY_DIR}/boot-stub)
set(PORTOLAN_BOOT_BIN ${CMAKE_BINARY_DIR}/firmware/portolan-boot.bin CACHE INTERNAL "the boot stub's flat binary")

set(boot_sources
  ${PORTOLAN_BOOT_DIR}/Reset.S
  ${PORTOLAN_BOOT_DIR}/BootMain.cpp
  ${PORTOLAN_BOOT_DIR}/Foundation.cpp
  ${PORTOLAN_BOOT_DIR}/Dispatch.cpp
  ${PORTOLAN_BOOT_DIR}/FwCfg.cpp
  ${PORTOLAN_BOOT_DIR}/Report.cpp
  ${PORTOLAN_BOOT_DIR}/Serial.cpp
  ${PORTOLAN_BOOT_DIR}/Runtime.cpp
  ${PORTOLAN_REPORT_SOURCES})  # the report code the stub shares with the observer PEIM
# The module's own flash-map search, linked in a second time so the report can
# say where the table was found (as `portolan run` does).
file(GLOB boot_module_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/platform/*.cpp ${CMAKE_SOURCE_DIR}/fv/*.cpp
     ${CMAKE_SOURCE_DIR}/support/*.cpp)
list(APPEND boot_sources ${boot_module_sources} ${CMAKE_SOURCE_DIR}/startup/LocateFlashMap.cpp
                         ${CMAKE_SOURCE_DIR}/platform/ia32/Ia32Platform.cpp)

set(boot_flags
  --target=i686-unknown-none-elf -march=i686 -mno-mmx -mno-sse -msoft-float -Os
  -ffreestanding -fno-builtin -nostdinc++ -fno-exceptions -fno-rtti -fno-threadsafe-statics
  -fno-stack-protector -fno-pic -fno-asynchronous-unwind-tables -fno-unwind-tables
  -ffunction-sections -fdata-sections -std=c++20 -Wall -Wextra -Werror
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}
  -DPORTOLAN_FLASH_BASE=${PORTOLAN_FLASH_BASE}U)  # the window the PEIM decodes

set(boot_objects)
foreach(source IN LISTS boot_sources)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  string(REPLACE "/" "_" stem ${rel})
  set(object ${PORTOLAN_BOOT_OUT}/${stem}.o)
  if(source MATCHES "\\.S$")
    set(lang_flags --target=i686-unknown-none-elf -x assembler-with-cpp)
  else()
    set(lang_flags ${boot_flags})
  endif()
  add_custom_command(
    OUTPUT ${object}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PORTOLAN_BOOT_OUT}
    COMMAND ${PORTOLAN_BOOT_CLANG} ${lang_flags} -MD -MF ${object}.d -c ${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "boot stub: ${rel}"
    VERBATIM)
  list(APPEND boot_objects ${object})
endforeach()

# --no-check-sections: lld 14 counts a section that ends exactly at 4 GiB as
# leaving the address space; Boot.ld's assertions do the overlap checks instead.
add_custom_command(
  OUTPUT ${PORTOLAN_BOOT_BIN} ${PORTOLAN_BOOT_OUT}/portolan-boot.elf
  COMMAND ${PORTOLAN_BOOT_LLD} -m elf_i386 -static -nostdlib --gc-sections --no-check-sections
          -T ${PORTOLAN_BOOT_DIR}/Boot.ld -Map ${PORTOLAN_BOOT_OUT}/portolan-boot.map
          -o ${PORTOLAN_BOOT_OUT}/portolan-boot.elf ${boot_objects}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/firmware
  COMMAND ${PORTOLAN_BOOT_OBJCOPY} -O binary ${PORTOLAN_BOOT_OUT}/portolan-boot.elf ${PORTOLAN_BOOT_BIN}
  COMMAND ${CMAKE_COMMAND} -DFILE=${PORTOLAN_BOOT_BIN} -DSIZE=32768 -P ${PORTOLAN_BOOT_DIR}/CheckSize.cmake
  DEPENDS ${boot_objects} ${PORTOLAN_BOOT_DIR}/Boot.ld ${PORTOLAN_BOOT_DIR}/CheckSize.cmake
  COMMENT "boot stub: linking portolan-boot.bin"
  VERBATIM)
add_custom_target(portolan_boot_stub ALL DEPENDS ${PORTOLAN_BOOT_BIN})
add_dependencies(firmware portolan_boot_stub)

# The Foundation probe: a PEIM that tries every service and records what it
# sees, compiled and linked like portolan.efi, so tests/BootFoundationTest.cpp can compare
# the stub's Foundation with the host's.
set(probe_efi ${CMAKE_BINARY_DIR}/firmware/foundation-probe.efi)
portolan_peim(
  ARCH ia32
  EFI ${probe_efi} MAP ${CMAKE_BINARY_DIR}/firmware/foundation-probe.map
  ENTRY FoundationProbeEntry
  OBJECT_DIR ${CMAKE_BINARY_DIR}/firmware/probe
  SOURCES ${PORTOLAN_PROBE_SOURCES} ${CMAKE_SOURCE_DIR}/platform/ia32/Ia32Platform.cpp)
add_custom_target(portolan_foundation_probe ALL DEPENDS ${probe_efi})
