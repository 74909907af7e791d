# The observer PEIM (firmware/observer): compiled and linked like portolan.efi
# (Firmware.cmake's flags, lld-link, execute-in-place checks), from its own
# sources and the report code it shares with the boot stub, then wrapped into
# observer.ffs. A real PEI core dispatches it after Portolan; scripts/boot-ovmf.sh
# puts both into OVMF.
#
# Outputs, in ${CMAKE_BINARY_DIR}/firmware:
#   observer.efi, observer.map, observer-xip.ok, observer.ffs

set(PORTOLAN_OBSERVER_FILE_GUID 9f775698-ea42-49dd-ae08-06dd47f19671)
set(observer_dir ${PORTOLAN_FW_DIR}/observer-obj)
set(observer_efi ${PORTOLAN_FW_DIR}/observer.efi)
set(observer_map ${PORTOLAN_FW_DIR}/observer.map)
set(observer_ffs ${PORTOLAN_FW_DIR}/observer.ffs)
set(observer_sources
  ${CMAKE_SOURCE_DIR}/firmware/observer/Observer.cpp
  ${CMAKE_SOURCE_DIR}/firmware/observer/DebugConsole.cpp
  ${CMAKE_SOURCE_DIR}/firmware/report/ReportOut.cpp
  ${CMAKE_SOURCE_DIR}/firmware/report/HobReport.cpp
  ${CMAKE_SOURCE_DIR}/firmware/report/QueryReport.cpp)

set(observer_objects)
foreach(source IN LISTS observer_sources)
  get_filename_component(stem ${source} NAME_WE)
  add_custom_command(
    OUTPUT ${observer_dir}/${stem}.obj
    COMMAND ${CMAKE_COMMAND} -E make_directory ${observer_dir}
    COMMAND ${PORTOLAN_FW_CLANGXX} ${PORTOLAN_FW_CXXFLAGS} -I${CMAKE_SOURCE_DIR}/firmware/report
            -I${CMAKE_SOURCE_DIR}/firmware/boot -MD -MF ${observer_dir}/${stem}.d -c ${source}
            -o ${observer_dir}/${stem}.obj
    DEPENDS ${source}
    DEPFILE ${observer_dir}/${stem}.d
    COMMENT "IA-32 observer: ${stem}"
    VERBATIM COMMAND_EXPAND_LISTS)
  list(APPEND observer_objects ${observer_dir}/${stem}.obj)
endforeach()

add_custom_command(
  OUTPUT ${observer_efi} ${observer_map}
  COMMAND ${PORTOLAN_FW_LLD_LINK} /nologo /machine:x86 /subsystem:efi_boot_service_driver /entry:PeimEntry
          /nodefaultlib /dynamicbase /fixed:no /driver /align:32 /filealign:32 /opt:ref /opt:icf
          /nxcompat:no /tsaware:no /manifest:no /debug:none /timestamp:0
          /lldmap:${observer_map} /out:${observer_efi} ${observer_objects}
  DEPENDS ${observer_objects}
  COMMENT "Linking the IA-32 observer PEIM observer.efi"
  VERBATIM)
set(observer_xip_args ${PORTOLAN_FW_READOBJ} ${observer_efi} ${observer_map} -- ${observer_objects})
add_custom_command(
  OUTPUT ${PORTOLAN_FW_DIR}/observer-xip.ok
  COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${observer_xip_args}
  COMMAND ${CMAKE_COMMAND} -E touch ${PORTOLAN_FW_DIR}/observer-xip.ok
  DEPENDS ${observer_efi} ${observer_map} ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh
  COMMENT "Checking observer.efi for execution in place"
  VERBATIM)
add_custom_command(
  OUTPUT ${observer_ffs}
  COMMAND portolan_make_peim_ffs ${observer_efi} -o ${observer_ffs} --name ${PORTOLAN_OBSERVER_FILE_GUID}
  DEPENDS ${observer_efi} ${PORTOLAN_FW_DIR}/observer-xip.ok portolan_make_peim_ffs
  COMMENT "Writing the observer's firmware file observer.ffs"
  VERBATIM)
add_custom_target(portolan_observer ALL DEPENDS ${observer_ffs})
add_dependencies(firmware portolan_observer)

if(PORTOLAN_TESTS)
  add_test(NAME observer_image_executes_in_place COMMAND ${CMAKE_SOURCE_DIR}/firmware/check-xip.sh ${observer_xip_args})
endif()

# The query file of a built image as a firmware file, for the observer.
add_executable(portolan_query_ffs ${CMAKE_SOURCE_DIR}/firmware/tools/QueryFfs.cpp)
target_link_libraries(portolan_query_ffs PRIVATE portolan_host portolan_host_warnings)
add_dependencies(firmware portolan_query_ffs)
