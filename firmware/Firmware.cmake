# SPDX-License-Identifier: Apache-2.0
# The module as firmware: the same sources as the host build, compiled
# freestanding (COFF, MSVC-style targets) with clang and linked by lld-link
# into a PEIM that executes in place from flash, then wrapped into a firmware
# file, once per architecture of PORTOLAN_FIRMWARE_ARCHS: ia32, a PE32 PEIM
# for PEI in 32-bit protected mode (portolan.efi), and x64, a PE32+ PEIM for
# PEI in long mode (portolan-x64.efi). Only the platform seam differs
# (platform/ia32, platform/x64). The host compiler may be g++, so clang and
# lld-link are driven through custom commands rather than a second toolchain.
#
# Outputs, in ${CMAKE_BINARY_DIR}/firmware, for IA-32 (x64: obj-x64/,
# portolan-x64.*, xip-x64.ok, report-x64.txt):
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
    message(FATAL_ERROR "The firmware build needs clang++, lld-link, llvm-readobj and llvm-objdump "
                        "(${tool} not found): run scripts/deps.sh, or configure with -DPORTOLAN_FIRMWARE=OFF")
  endif()
endforeach()

# ia32 is always built: the boot stub, its probe and the tools' tests are IA-32.
set(PORTOLAN_FIRMWARE_ARCHS "ia32;x64" CACHE STRING "Architectures the PEIMs are built for: ia32, or ia32;x64")
if(NOT PORTOLAN_FIRMWARE_ARCHS MATCHES "^ia32(;x64)?$")
  message(FATAL_ERROR "PORTOLAN_FIRMWARE_ARCHS=${PORTOLAN_FIRMWARE_ARCHS}: give ia32 or ia32;x64")
endif()

set(PORTOLAN_FW_DIR ${CMAKE_BINARY_DIR}/firmware)
set(PORTOLAN_FW_EFI ${PORTOLAN_FW_DIR}/portolan.efi)
set(PORTOLAN_FW_FFS ${PORTOLAN_FW_DIR}/portolan.ffs)

# What differs by architecture: clang's target, the linker's machine, and the
# file names' suffix. x64: no red zone, since the Foundation's interrupt and
# exception handlers may run on the PEIM's stack (the Microsoft x64 convention
# has none anyway; the flag says so for the compiler).
set(PORTOLAN_FW_TARGET_ia32 --target=i686-pc-windows-msvc -march=i686)
set(PORTOLAN_FW_TARGET_x64 --target=x86_64-pc-windows-msvc -mno-red-zone)
set(PORTOLAN_FW_MACHINE_ia32 /machine:x86)
# Linked below 4 GiB like the IA-32 image (lld's x64 default is 0x140000000):
# the PEIM only ever runs at 32-bit addresses, where placing it rebases it.
set(PORTOLAN_FW_MACHINE_x64 /machine:x64 /base:0x400000 /highentropyva:no)
set(PORTOLAN_FW_SUFFIX_ia32 "")
set(PORTOLAN_FW_SUFFIX_x64 "-x64")

# The compile and link flags of every PEIM, beside the architecture's own:
# portolan.efi and portolan-x64.efi, the observers (firmware/observer/Observer.cmake)
# and the Foundation probe (firmware/boot/Boot.cmake).
set(PORTOLAN_FW_CXXFLAGS
  -std=c++20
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
  /nologo /subsystem:efi_boot_service_driver /nodefaultlib /dynamicbase /fixed:no /driver
  /align:32 /filealign:32 /merge:.rdata=.text /opt:ref /opt:icf /nxcompat:no /tsaware:no /manifest:no /debug:none
  /timestamp:0)

# portolan_peim(ARCH <ia32|x64> EFI <file> MAP <file> ENTRY <symbol> OBJECT_DIR <dir>
#               SOURCES <file>...)
# Compiles SOURCES with PORTOLAN_FW_CXXFLAGS for ARCH into OBJECT_DIR (clang's
# dependency files, so a header change recompiles what includes it) and links
# EFI with PORTOLAN_FW_LINKFLAGS, writing lld's MAP and <EFI>.lto.obj, the
# native object the link-time optimiser made of all of them: what the checks
# read, since the objects themselves are bitcode (lld 14 writes it only among
# its /lldsavetemps files).
function(portolan_peim)
  cmake_parse_arguments(PEIM "" "ARCH;EFI;MAP;ENTRY;OBJECT_DIR" "SOURCES" ${ARGN})
  if(NOT PEIM_ARCH MATCHES "^(ia32|x64)$")
    message(FATAL_ERROR "portolan_peim: ARCH ${PEIM_ARCH} is neither ia32 nor x64")
  endif()
  set(target_flags ${PORTOLAN_FW_TARGET_${PEIM_ARCH}})
  if(PEIM_ARCH STREQUAL "x64")
    set(label "x64")
  else()
    set(label "IA-32")
  endif()
  get_filename_component(name ${PEIM_EFI} NAME)
  set(objects)
  foreach(source IN LISTS PEIM_SOURCES)
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${source})
    string(REGEX REPLACE "\\.cpp$" "" stem ${PEIM_OBJECT_DIR}/${relative})
    get_filename_component(object_dir ${stem} DIRECTORY)
    add_custom_command(
      OUTPUT ${stem}.obj
      COMMAND ${CMAKE_COMMAND} -E make_directory ${object_dir}
      COMMAND ${PORTOLAN_FW_CLANGXX} ${target_flags} ${PORTOLAN_FW_CXXFLAGS} -MD -MF ${stem}.d -c ${source}
              -o ${stem}.obj
      DEPENDS ${source}
      DEPFILE ${stem}.d
      COMMENT "${label} ${relative} (${name})"
      VERBATIM COMMAND_EXPAND_LISTS)
    list(APPEND objects ${stem}.obj)
  endforeach()
  # lld's image and its saved temporaries stay in OBJECT_DIR; the native
  # object is copied out beside EFI for the checks.
  set(linked ${PEIM_OBJECT_DIR}/${name})
  add_custom_command(
    OUTPUT ${linked} ${PEIM_MAP} ${PEIM_EFI}.lto.obj
    COMMAND ${PORTOLAN_FW_LLD_LINK} ${PORTOLAN_FW_MACHINE_${PEIM_ARCH}} ${PORTOLAN_FW_LINKFLAGS} /entry:${PEIM_ENTRY}
            /lldmap:${PEIM_MAP} /lldsavetemps /out:${linked} ${objects}
    COMMAND ${CMAKE_COMMAND} -E copy ${linked}.lto.obj ${PEIM_EFI}.lto.obj
    DEPENDS ${objects}
    COMMENT "Linking ${label} PEIM ${name}"
    VERBATIM COMMAND_EXPAND_LISTS)
  # The headers as small as the format allows (tools/CompactPe32.cpp).
  add_custom_command(
    OUTPUT ${PEIM_EFI}
    COMMAND portolan_compact_pe32 ${linked} -o ${PEIM_EFI}
    DEPENDS ${linked} portolan_compact_pe32
    COMMENT "Compacting the headers of ${name}"
    VERBATIM)
endfunction()

# Everything firmware under one name: `cmake --build <dir> --target firmware`
# (the boot stub and the observers join it in their own files).
add_custom_target(firmware)

# The worst case of each entry into the module must stay within the stack
# limit, or the build fails; so must the x64 PEIM's size.
set(PORTOLAN_FW_STACK_LIMIT 512)
set(PORTOLAN_FW_SIZE_LIMIT_x64 5120)

# portolan_module_peim(<ia32|x64>): the module's PEIM for one architecture,
# its execute-in-place checks, its firmware file and its report. Targets
# portolan_efi and portolan_firmware (ia32), portolan_efi_x64 and
# portolan_firmware_x64; ctest firmware_image_executes_in_place and
# firmware_report, with _x64 for x64.
function(portolan_module_peim ARCH)
  set(suffix ${PORTOLAN_FW_SUFFIX_${ARCH}})
  set(name portolan${suffix})
  set(efi ${PORTOLAN_FW_DIR}/${name}.efi)
  set(map ${PORTOLAN_FW_DIR}/${name}.map)
  set(ffs ${PORTOLAN_FW_DIR}/${name}.ffs)
  set(xip_ok ${PORTOLAN_FW_DIR}/xip${suffix}.ok)
  set(report ${PORTOLAN_FW_DIR}/report${suffix}.txt)
  string(REPLACE "-" "_" target_suffix "${suffix}")
  if(ARCH STREQUAL "ia32")
    set(object_dir ${PORTOLAN_FW_DIR}/obj)
  else()
    set(object_dir ${PORTOLAN_FW_DIR}/obj${suffix})
  endif()
  portolan_peim(
    ARCH ${ARCH} EFI ${efi} MAP ${map} ENTRY PeimEntry OBJECT_DIR ${object_dir}
    SOURCES ${PORTOLAN_MODULE_SOURCES} ${CMAKE_SOURCE_DIR}/platform/${ARCH}/${PORTOLAN_FW_PLATFORM_${ARCH}})

  # The execute-in-place rules, checked on every link; a broken rule fails the build.
  set(xip_args
    --arch ${ARCH} ${PORTOLAN_FW_READOBJ} ${efi} ${map}
    gFlashMapPpiDescriptor gFlashMapPpi kRecoveryModePpiDescriptor
    -- ${efi}.lto.obj)
  set(size_check)
  if(DEFINED PORTOLAN_FW_SIZE_LIMIT_${ARCH})
    set(size_check COMMAND ${CMAKE_COMMAND} -DFILE=${efi} -DLIMIT=${PORTOLAN_FW_SIZE_LIMIT_${ARCH}} -P
                   ${CMAKE_SOURCE_DIR}/firmware/CheckPeimSize.cmake)
  endif()
  add_custom_command(
    OUTPUT ${xip_ok}
    COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${xip_args}
    ${size_check}
    COMMAND ${CMAKE_COMMAND} -E touch ${xip_ok}
    DEPENDS ${efi} ${map} ${efi}.lto.obj ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
            ${CMAKE_SOURCE_DIR}/firmware/CheckPeimSize.cmake
    COMMENT "Checking ${name}.efi for execution in place"
    VERBATIM)

  # Unrebased: the file is rebased when it is placed into a volume at a known address.
  add_custom_command(
    OUTPUT ${ffs}
    COMMAND portolan_make_peim_ffs ${efi} -o ${ffs}
    DEPENDS ${efi} portolan_make_peim_ffs
    COMMENT "Writing the PEIM firmware file ${name}.ffs"
    VERBATIM)

  set(report_args
    --image ${efi} --map ${map} --objdump ${PORTOLAN_FW_OBJDUMP}
    --root PeimEntry --root FindAreaEntries --root GetConfigValue --max-stack ${PORTOLAN_FW_STACK_LIMIT})
  add_custom_command(
    OUTPUT ${report}
    COMMAND portolan_firmware_report ${report_args} --out ${report}
    DEPENDS ${efi} ${map} portolan_firmware_report
    COMMENT "Size and stack report of ${name}.efi"
    VERBATIM)

  # The PEIM needs nothing of the host build but its compaction; the file and the report need its tools.
  add_custom_target(portolan_efi${target_suffix} ALL DEPENDS ${efi} ${xip_ok})
  add_custom_target(portolan_firmware${target_suffix} ALL DEPENDS ${ffs} ${report})
  add_dependencies(portolan_firmware${target_suffix} portolan_efi${target_suffix})
  add_dependencies(firmware portolan_efi${target_suffix} portolan_firmware${target_suffix})

  if(PORTOLAN_TESTS)
    add_test(NAME firmware${target_suffix}_image_executes_in_place
             COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${xip_args})
    add_test(NAME firmware${target_suffix}_report COMMAND portolan_firmware_report ${report_args})
  endif()
endfunction()

set(PORTOLAN_FW_PLATFORM_ia32 Ia32Platform.cpp)
set(PORTOLAN_FW_PLATFORM_x64 X64Platform.cpp)
if(PORTOLAN_TESTS)
  enable_testing()
endif()
foreach(arch IN LISTS PORTOLAN_FIRMWARE_ARCHS)
  portolan_module_peim(${arch})
endforeach()

# For ctest: the checks on this build's image, the checker against images
# broken on purpose, the host tools against bad input, and the report.
find_program(PORTOLAN_FW_DLLTOOL NAMES llvm-dlltool-14 llvm-dlltool)
if(PORTOLAN_TESTS)
  # The checker and the report against PEIMs made for the purpose, per architecture.
  foreach(arch IN LISTS PORTOLAN_FIRMWARE_ARCHS)
    string(REPLACE "-" "_" test_suffix "${PORTOLAN_FW_SUFFIX_${arch}}")
    if(PORTOLAN_FW_DLLTOOL)
      add_test(NAME firmware${test_suffix}_xip_checks_catch_faults
               COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-check-xip.sh --arch ${arch} ${PORTOLAN_FW_CLANGXX}
                       ${PORTOLAN_FW_LLD_LINK} ${PORTOLAN_FW_READOBJ} ${PORTOLAN_FW_DLLTOOL}
                       ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${PORTOLAN_FW_DIR}/test-check-xip${test_suffix})
    endif()
    add_test(NAME firmware${test_suffix}_report_follows_calls
             COMMAND ${CMAKE_SOURCE_DIR}/firmware/test-report.sh --arch ${arch} ${PORTOLAN_FW_CLANGXX}
                     ${PORTOLAN_FW_LLD_LINK} ${PORTOLAN_FW_OBJDUMP} $<TARGET_FILE:portolan_firmware_report>
                     ${PORTOLAN_FW_DIR}/test-report${test_suffix})
  endforeach()
  add_test(NAME firmware_tools_reject_bad_input
           COMMAND ${CMAKE_SOURCE_DIR}/tools/test-tools.sh $<TARGET_FILE:portolan_make_peim_ffs>
                   $<TARGET_FILE:portolan_firmware_report> $<TARGET_FILE:portolan_compact_pe32> ${PORTOLAN_FW_EFI}
                   ${PORTOLAN_FW_DIR}/test-tools)
endif()
