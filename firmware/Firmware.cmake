# The module as IA-32 firmware: the same sources as the host build, compiled
# freestanding for i686 (COFF, MSVC-style target) with clang and linked by
# lld-link into portolan.efi, a PE32 PEIM that executes in place from flash,
# then wrapped into portolan.ffs. The host compiler may be g++, so clang and
# lld-link are driven through custom commands rather than a second toolchain.
#
# Outputs, in ${CMAKE_BINARY_DIR}/firmware:
#   obj/portolan.efi   the image as lld links it
#   portolan.efi       the PEIM: that image with its headers compacted (ImageBase as linked;
#                      placing it into a volume rebases it)
#   portolan.map       lld's map of the image, read by the checks and the report
#   portolan.efi.lto.obj the native object the link-time optimiser made of the module, read by the checks
#   portolan.ffs       the PEIM firmware file: PEI depex (TRUE) + PE32 section
#   xip.ok             stamp of the execute-in-place checks (check-xip.sh)
#   report.txt         sizes and worst-case stack depths (FirmwareReport), from the image and the map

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

# The compile and link flags of every IA-32 PEIM: portolan.efi, the observer
# (firmware/observer/Observer.cmake) and the Foundation probe (firmware/boot/Boot.cmake).
set(PORTOLAN_FW_CXXFLAGS
  --target=i686-pc-windows-msvc -march=i686 -std=c++20
  # Freestanding: no library, no headers but our own, nothing run before the entry.
  -ffreestanding -fno-builtin -nostdinc -fno-exceptions -fno-rtti -fno-threadsafe-statics
  # No runtime to call: no stack cookies, no __chkstk probes for large frames.
  -fno-stack-protector -mno-stack-arg-probe
  # PEI may run before the SSE/x87 state is set up.
  -mgeneral-regs-only
  # Smallest code, optimised across the whole image at the link: the objects are bitcode.
  -Oz -flto -ffunction-sections -fdata-sections
  -DPORTOLAN_FLASH_BASE=${PORTOLAN_FLASH_BASE}U
  -I${CMAKE_SOURCE_DIR}/include -I${CMAKE_SOURCE_DIR}
  -Wall -Wextra -Werror)
# PE32 for execution in place: sections 32-byte aligned in memory and in the
# file alike, so every RVA is its file offset; relocations kept for the rebase
# when the PEIM is placed; no default library, no imports. /driver only
# silences lld's warning about a section alignment below the page size. The
# constants go into .text: read-only like it, and a section header and its
# alignment padding fewer (PEI maps nothing non-executable anyway).
set(PORTOLAN_FW_LINKFLAGS
  /nologo /machine:x86 /subsystem:efi_boot_service_driver /nodefaultlib /dynamicbase /fixed:no /driver
  /align:32 /filealign:32 /merge:.rdata=.text /opt:ref /opt:icf /nxcompat:no /tsaware:no /manifest:no /debug:none
  /timestamp:0)

# portolan_ia32_peim(EFI <file> MAP <file> ENTRY <symbol> OBJECT_DIR <dir>
#                    SOURCES <file>... [INCLUDES <dir>...])
# Compiles SOURCES with PORTOLAN_FW_CXXFLAGS into OBJECT_DIR (clang's
# dependency files, so a header change recompiles what includes it) and links
# EFI with PORTOLAN_FW_LINKFLAGS, writing lld's MAP and <EFI>.lto.obj, the
# native object the link-time optimiser made of all of them: what the checks
# read, since the objects themselves are bitcode (lld 14 writes it only among
# its /lldsavetemps files).
function(portolan_ia32_peim)
  cmake_parse_arguments(PEIM "" "EFI;MAP;ENTRY;OBJECT_DIR" "SOURCES;INCLUDES" ${ARGN})
  set(includes)
  foreach(dir IN LISTS PEIM_INCLUDES)
    list(APPEND includes -I${dir})
  endforeach()
  get_filename_component(name ${PEIM_EFI} NAME)
  set(objects)
  foreach(source IN LISTS PEIM_SOURCES)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(REGEX REPLACE "\\.cpp$" "" stem ${PEIM_OBJECT_DIR}/${relative})
    get_filename_component(object_dir ${stem} DIRECTORY)
    add_custom_command(
      OUTPUT ${stem}.obj
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_CXXFLAGS} ${includes} -MD -MF ${stem}.d -c ${source} -o ${stem}.obj
      DEPENDS ${source}
      DEPFILE ${stem}.d
      COMMENT "IA-32 ${relative} (${name})"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${stem}.obj)
  endforeach()
  # lld's image and its saved temporaries stay in OBJECT_DIR; the native
  # object is copied out beside EFI for the checks.
  set(linked ${PEIM_OBJECT_DIR}/${name})
  add_custom_command(
    OUTPUT ${linked} ${PEIM_MAP} ${PEIM_EFI}.lto.obj
    COMMAND ${PORTOLAN_FW_LLD_LINK} ${PORTOLAN_FW_LINKFLAGS} /entry:${PEIM_ENTRY} /lldmap:${PEIM_MAP} /lldsavetemps
            /out:${linked} ${objects}
    COMMAND ${CMAKE_COMMAND} -E copy ${linked}.lto.obj ${PEIM_EFI}.lto.obj
    DEPENDS ${objects}
    COMMENT "Linking IA-32 PEIM ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  # The headers as small as the format allows (firmware/tools/CompactPe32.cpp).
  add_custom_command(
    OUTPUT ${PEIM_EFI}
    COMMAND portolan_compact_pe32 ${linked} -o ${PEIM_EFI}
    DEPENDS ${linked} portolan_compact_pe32
    COMMENT "Compacting the headers of ${name}"
    VERBATIM)
endfunction()

set(PORTOLAN_FW_NATIVE ${PORTOLAN_FW_EFI}.lto.obj)
portolan_ia32_peim(
  EFI ${PORTOLAN_FW_EFI} MAP ${PORTOLAN_FW_MAP} ENTRY PeimEntry
  OBJECT_DIR ${PORTOLAN_FW_DIR}/obj
  SOURCES ${PORTOLAN_MODULE_SOURCES} ${CMAKE_SOURCE_DIR}/platform/ia32/Ia32Platform.cpp)

# The execute-in-place rules, checked on every link; a broken rule fails the build.
set(PORTOLAN_FW_XIP_ARGS
  ${PORTOLAN_FW_READOBJ} ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP}
  gFlashMapPpiDescriptor gFlashMapPpi kRecoveryModePpiDescriptor
  -- ${PORTOLAN_FW_NATIVE})
add_custom_command(
  OUTPUT ${PORTOLAN_FW_DIR}/xip.ok
  COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${PORTOLAN_FW_XIP_ARGS}
  COMMAND ${CMAKE_COMMAND} -E touch ${PORTOLAN_FW_DIR}/xip.ok
  DEPENDS ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP} ${PORTOLAN_FW_NATIVE} ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
  COMMENT "Checking portolan.efi for execution in place"
  VERBATIM)

# Host programs that work on the firmware's outputs.
add_executable(portolan_make_peim_ffs ${CMAKE_SOURCE_DIR}/firmware/tools/MakePeimFfs.cpp)
target_link_libraries(portolan_make_peim_ffs PRIVATE portolan_host portolan_host_warnings)
add_executable(portolan_compact_pe32 ${CMAKE_SOURCE_DIR}/firmware/tools/CompactPe32.cpp)
target_link_libraries(portolan_compact_pe32 PRIVATE portolan_host portolan_host_warnings)
add_executable(portolan_firmware_report ${CMAKE_SOURCE_DIR}/firmware/tools/FirmwareReport.cpp)
target_link_libraries(portolan_firmware_report PRIVATE portolan_host portolan_host_warnings)

# Unrebased: the file is rebased when it is placed into a volume at a known address.
add_custom_command(
  OUTPUT ${PORTOLAN_FW_FFS}
  COMMAND portolan_make_peim_ffs ${PORTOLAN_FW_EFI} -o ${PORTOLAN_FW_FFS}
  DEPENDS ${PORTOLAN_FW_EFI} portolan_make_peim_ffs
  COMMENT "Writing the PEIM firmware file portolan.ffs"
  VERBATIM)

# The worst case of each entry into the module must stay within the stack
# limit, or the build fails.
set(PORTOLAN_FW_STACK_LIMIT 512)
set(PORTOLAN_FW_REPORT_ARGS
  --image ${PORTOLAN_FW_EFI} --map ${PORTOLAN_FW_MAP} --objdump ${PORTOLAN_FW_OBJDUMP}
  --root PeimEntry --root FindAreaEntries --root GetConfigValue --max-stack ${PORTOLAN_FW_STACK_LIMIT}
  --out ${PORTOLAN_FW_DIR}/report.txt)
add_custom_command(
  OUTPUT ${PORTOLAN_FW_DIR}/report.txt
  COMMAND portolan_firmware_report ${PORTOLAN_FW_REPORT_ARGS}
  DEPENDS ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_MAP} portolan_firmware_report
  COMMENT "Size and stack report of portolan.efi"
  VERBATIM)

# The PEIM needs nothing of the host build but its compaction; the file and the report need its tools.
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
                   $<TARGET_FILE:portolan_firmware_report> $<TARGET_FILE:portolan_compact_pe32> ${PORTOLAN_FW_EFI}
                   ${PORTOLAN_FW_DIR}/test-tools)
  add_test(NAME firmware_report_follows_calls
           COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-report.sh ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_LLD_LINK}
                   ${PORTOLAN_FW_OBJDUMP} $<TARGET_FILE:portolan_firmware_report> ${PORTOLAN_FW_DIR}/test-report)
  list(REMOVE_ITEM PORTOLAN_FW_REPORT_ARGS --out ${PORTOLAN_FW_DIR}/report.txt)
  add_test(NAME firmware_report COMMAND portolan_firmware_report ${PORTOLAN_FW_REPORT_ARGS})
endif()
