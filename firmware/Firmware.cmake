# The module as IA-32 firmware: the same sources as the host build, compiled
# freestanding for i686 (COFF, MSVC-style target) with clang and linked by
# lld-link into portolan.efi, a PE32 PEIM that executes in place from flash,
# then wrapped into portolan.ffs. The host compiler may be g++, so clang and
# lld-link are driven through custom commands rather than a second toolchain.
#
# Outputs, in ${CMAKE_BINARY_DIR}/firmware:
#   portolan.efi       the PEIM (ImageBase as linked; placing it into a volume rebases it)
#   portolan.map       lld's map of the image, read by the checks
#   portolan.ffs       the PEIM firmware file: PEI depex (TRUE) + PE32 section
#   xip.ok             stamp of the execute-in-place checks (check-xip.sh)
#   report.txt         sizes and worst-case stack depths (FirmwareReport)

find_program(PORTOLAN_FW_CLANGXX NAMES clang++-14 clang++)
find_program(PORTOLAN_FW_LLD_LINK NAMES lld-link-14 lld-link)
find_program(PORTOLAN_FW_READOBJ NAMES llvm-readobj-14 llvm-readobj)
find_program(PORTOLAN_FW_OBJDUMP NAMES llvm-objdump-14 llvm-objdump)
foreach(tool PORTOLAN_FW_CLANGXX PORTOLAN_FW_LLD_LINK PORTOLAN_FW_READOBJ PORTOLAN_FW_OBJDUMP)
  if(NOT ${tool})
    message(FATAL_ERROR "The IA-32 firmware build needs clang++, lld-link, llvm-readobj and llvm-objdump "
                        "(${tool} not found): run scripts/deps.sh, or configure with -DPORTOLAN_FIRMWARE=OFF")
  endif()
endforeach()

set(PORTOLAN_FW_DIR ${CMAKE_BINARY_DIR}/firmware)
set(PORTOLAN_FW_EFI ${PORTOLAN_FW_DIR}/portolan.efi)
set(PORTOLAN_FW_MAP ${PORTOLAN_FW_DIR}/portolan.map)
set(PORTOLAN_FW_FFS ${PORTOLAN_FW_DIR}/portolan.ffs)

set(PORTOLAN_FW_CXXFLAGS
  --target=i686-pc-windows-msvc -march=i686 -std=c++20
  # Freestanding: no library, no headers but our own, nothing run before the entry.
  -ffreestanding -fno-builtin -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
  # No runtime to call: no stack cookies, no __chkstk probes for large frames.
  -fno-stack-protector -mno-stack-arg-probe
  # PEI may run before the SSE/x87 state is set up.
  -mgeneral-regs-only
  -Oz -ffunction-sections -fdata-sections
  -fstack-usage
  -DPORTOLAN_FLASH_BASE=${PORTOLAN_FLASH_BASE}U
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}
  -Wall -Wextra -Werror)

set(PORTOLAN_FW_SOURCES ${PORTOLAN_MODULE_SOURCES} ${CMAKE_SOURCE_DIR}/platform/ia32/Ia32Platform.cpp)

set(PORTOLAN_FW_OBJECTS)
set(PORTOLAN_FW_STACK_FILES)
foreach(source IN LISTS PORTOLAN_FW_SOURCES)
  file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
  string(REGEX REPLACE "\\.cpp$" "" stem ${PORTOLAN_FW_DIR}/obj/${relative})
  get_filename_component(object_dir ${stem} DIRECTORY)
  add_custom_command(
    OUTPUT ${stem}.obj
    BYPRODUCTS ${stem}.su
    COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
    COMMAND ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_CXXFLAGS} -MD -MF ${stem}.d -c ${source} -o ${stem}.obj
    DEPENDS ${source}
    DEPFILE ${stem}.d
    COMMENT "IA-32 ${relative}"
    VERBATIM COMMAND_EXPAND_LISTS)
  list(APPEND PORTOLAN_FW_OBJECTS ${stem}.obj)
  list(APPEND PORTOLAN_FW_STACK_FILES ${stem}.su)
endforeach()

# PE32 for execution in place: sections 32-byte aligned in memory and in the
# file alike, so every RVA is its file offset; relocations kept for the rebase
# when the PEIM is placed; no default library, no imports. /driver only
# silences lld's warning about a section alignment below the page size.
add_custom_command(
  OUTPUT ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP}
  COMMAND ${PORTOLAN_FW_LLD_LINK} /nologo /machine:x86 /subsystem:efi_boot_service_driver /entry:PeimEntry
          /nodefaultlib /dynamicbase /fixed:no /driver /align:32 /filealign:32 /opt:ref /opt:icf
          /nxcompat:no /tsaware:no /manifest:no /debug:none /timestamp:0
          /lldmap:${PORTOLAN_FW_MAP} /out:${PORTOLAN_FW_EFI} ${PORTOLAN_FW_OBJECTS}
  DEPENDS ${PORTOLAN_FW_OBJECTS}
  COMMENT "Linking IA-32 PEIM portolan.efi"
  VERBATIM)

# The execute-in-place rules, checked on every link; a broken rule fails the build.
set(PORTOLAN_FW_XIP_ARGS
  ${PORTOLAN_FW_READOBJ} ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP}
  gFlashMapPpiDescriptor gFlashMapPpi kRecoveryModePpiDescriptor
  -- ${PORTOLAN_FW_OBJECTS})
add_custom_command(
  OUTPUT ${PORTOLAN_FW_DIR}/xip.ok
  COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${PORTOLAN_FW_XIP_ARGS}
  COMMAND ${CMAKE_COMMAND} -E touch ${PORTOLAN_FW_DIR}/xip.ok
  DEPENDS ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP} ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
  COMMENT "Checking portolan.efi for execution in place"
  VERBATIM)

# Host programs that work on the firmware's outputs.
add_executable(portolan_make_peim_ffs ${CMAKE_SOURCE_DIR}/firmware/tools/MakePeimFfs.cpp)
target_link_libraries(portolan_make_peim_ffs PRIVATE portolan_host portolan_host_warnings)
add_executable(portolan_firmware_report ${CMAKE_SOURCE_DIR}/firmware/tools/FirmwareReport.cpp)
target_link_libraries(portolan_firmware_report PRIVATE portolan_host portolan_host_warnings)

# Unrebased: the file is rebased when it is placed into a volume at a known address.
add_custom_command(
  OUTPUT ${PORTOLAN_FW_FFS}
  COMMAND portolan_make_peim_ffs ${PORTOLAN_FW_EFI} -o ${PORTOLAN_FW_FFS}
  DEPENDS ${PORTOLAN_FW_EFI} portolan_make_peim_ffs
  COMMENT "Writing the PEIM firmware file portolan.ffs"
  VERBATIM)

set(PORTOLAN_FW_REPORT_ARGS
  --image ${PORTOLAN_FW_EFI} --objdump ${PORTOLAN_FW_OBJDUMP}
  --root PeimEntry --root FindAreaEntries --root GetConfigValue
  --out ${PORTOLAN_FW_DIR}/report.txt -- ${PORTOLAN_FW_OBJECTS})
add_custom_command(
  OUTPUT ${PORTOLAN_FW_DIR}/report.txt
  COMMAND portolan_firmware_report ${PORTOLAN_FW_REPORT_ARGS}
  DEPENDS ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_OBJECTS} portolan_firmware_report
  COMMENT "Size and stack report of portolan.efi"
  VERBATIM)

# The PEIM needs nothing of the host build; the file and the report need its tools.
add_custom_target(portolan_efi ALL DEPENDS ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_DIR}/xip.ok)
add_custom_target(portolan_firmware ALL DEPENDS ${PORTOLAN_FW_FFS} ${PORTOLAN_FW_DIR}/report.txt)
add_dependencies(portolan_firmware portolan_efi)
# Everything IA-32 under one name: `cmake --build <dir> --target firmware`
# (the boot stub joins it in firmware/boot/Boot.cmake).
add_custom_target(firmware)
add_dependencies(firmware portolan_efi portolan_firmware)

# For ctest: the checks on this build's image, the checker against images
# broken on purpose, the host tools against bad input, and the report.
find_program(PORTOLAN_FW_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(PORTOLAN_TESTS)
  enable_testing()
  add_test(NAME firmware_image_executes_in_place
           COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${PORTOLAN_FW_XIP_ARGS})
  if(PORTOLAN_FW_DLLTOOL)
    add_test(NAME firmware_xip_checks_catch_faults
             COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-check-xip.sh ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_LLD_LINK}
                     ${PORTOLAN_FW_READOBJ} ${PORTOLAN_FW_DLLTOOL} ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
                     ${PORTOLAN_FW_DIR}/test-check-xip)
  endif()
  add_test(NAME firmware_tools_reject_bad_input
           COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-tools.sh $<TARGET_FILE:portolan_make_peim_ffs>
                   $<TARGET_FILE:portolan_firmware_report> ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_DIR}/test-tools)
  add_test(NAME firmware_report_follows_calls
           COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-report.sh ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_LLD_LINK}
                   ${PORTOLAN_FW_OBJDUMP} $<TARGET_FILE:portolan_firmware_report> ${PORTOLAN_FW_DIR}/test-report)
  list(REMOVE_ITEM PORTOLAN_FW_REPORT_ARGS --out ${PORTOLAN_FW_DIR}/report.txt)
  add_test(NAME firmware_report COMMAND portolan_firmware_report ${PORTOLAN_FW_REPORT_ARGS})
endif()
