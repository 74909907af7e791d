# SPDX-License-Identifier: Apache-2.0
# The observer PEIM (firmware/observer): compiled and linked like portolan.efi
# (Firmware.cmake's portolan_peim, execute-in-place checks), from its own
# sources and the report code it shares with the boot stub, then wrapped into
# observer.ffs; once per architecture of PORTOLAN_FIRMWARE_ARCHS, as the
# module's PEIM is. A real PEI core dispatches it after Portolan;
# `portolan ovmf` puts both into OVMF.
#
# Outputs, in ${CMAKE_BINARY_DIR}/firmware (x64: observer-x64.*):
#   observer.efi, observer.map, observer.efi.lto.obj, observer-xip.ok, observer.ffs

set(PORTOLAN_OBSERVER_FILE_GUID 9f775698-ea42-49dd-ae08-06dd47f19671)
set(observer_sources
  ${CMAKE_SOURCE_DIR}/firmware/observer/Observer.cpp
  ${CMAKE_SOURCE_DIR}/firmware/observer/DebugConsole.cpp
  ${PORTOLAN_REPORT_SOURCES})

foreach(arch IN LISTS PORTOLAN_FIRMWARE_ARCHS)
  set(name observer${PORTOLAN_FW_SUFFIX_${arch}})
  string(REPLACE "-" "_" target_suffix "${PORTOLAN_FW_SUFFIX_${arch}}")
  set(observer_efi ${PORTOLAN_FW_DIR}/${name}.efi)
  set(observer_map ${PORTOLAN_FW_DIR}/${name}.map)
  set(observer_ffs ${PORTOLAN_FW_DIR}/${name}.ffs)
  set(observer_native ${observer_efi}.lto.obj)
  portolan_peim(
    ARCH ${arch} EFI ${observer_efi} MAP ${observer_map} ENTRY PeimEntry OBJECT_DIR ${PORTOLAN_FW_DIR}/${name}-obj
    SOURCES ${observer_sources})
  set(observer_xip_args --arch ${arch} ${PORTOLAN_FW_READOBJ} ${observer_efi} ${observer_map} -- ${observer_native})
  add_custom_command(
    OUTPUT ${PORTOLAN_FW_DIR}/${name}-xip.ok
    COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${observer_xip_args}
    COMMAND ${CMAKE_COMMAND} -E touch ${PORTOLAN_FW_DIR}/${name}-xip.ok
    DEPENDS ${observer_efi} ${observer_map} ${observer_native} ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
    COMMENT "Checking ${name}.efi for execution in place"
    VERBATIM)
  add_custom_command(
    OUTPUT ${observer_ffs}
    COMMAND portolan_make_peim_ffs ${observer_efi} -o ${observer_ffs} --name ${PORTOLAN_OBSERVER_FILE_GUID}
    DEPENDS ${observer_efi} ${PORTOLAN_FW_DIR}/${name}-xip.ok portolan_make_peim_ffs
    COMMENT "Writing the observer's firmware file ${name}.ffs"
    VERBATIM)
  add_custom_target(portolan_observer${target_suffix} ALL DEPENDS ${observer_ffs})
  add_dependencies(firmware portolan_observer${target_suffix})

  if(PORTOLAN_TESTS)
    add_test(NAME observer${target_suffix}_image_executes_in_place
             COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${observer_xip_args})
  endif()
endforeach()
