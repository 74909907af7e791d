# SPDX-License-Identifier: Apache-2.0
# cmake --install and the Debian package: the portolan command with its manual
# page and bash completion (both written by the built command from its own
# options), the example layouts, the IA-32 firmware outputs and the docs.
include(GNUInstallDirs)

install(TARGETS portolan RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(page IN ITEMS man-page:portolan.1 bash-completion:portolan.bash)
  string(REPLACE ":" ";" page ${page})
  list(GET page 0 argument)
  list(GET page 1 file)
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:portolan> -DARGUMENT=--${argument}
            -DOUTPUT=${CMAKE_BINARY_DIR}/${file} -P ${CMAKE_SOURCE_DIR}/cmake/WriteOutput.cmake
    DEPENDS portolan ${CMAKE_SOURCE_DIR}/cmake/WriteOutput.cmake
    COMMENT "Writing ${file} from portolan --${argument}"
    VERBATIM)
endforeach()
add_custom_target(portolan_pages ALL DEPENDS ${CMAKE_BINARY_DIR}/portolan.1 ${CMAKE_BINARY_DIR}/portolan.bash)
install(FILES ${CMAKE_BINARY_DIR}/portolan.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_BINARY_DIR}/portolan.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME portolan)

file(GLOB PORTOLAN_EXAMPLES ${CMAKE_SOURCE_DIR}/examples/*.json ${CMAKE_SOURCE_DIR}/examples/README.md)
install(FILES ${PORTOLAN_EXAMPLES} DESTINATION ${CMAKE_INSTALL_DATADIR}/portolan/examples)

# Where layouts find portolan.efi and portolan-boot.bin once installed
# (host/boot's FirmwareSearchDirs: share/portolan/firmware beside bin/).
if(PORTOLAN_FIRMWARE)
  # portolan ovmf takes the observer of the PEIM's architecture from there too.
  install(FILES ${PORTOLAN_FW_EFI} ${PORTOLAN_FW_FFS} ${PORTOLAN_BOOT_BIN} ${PORTOLAN_FW_DIR}/observer.ffs
          DESTINATION ${CMAKE_INSTALL_DATADIR}/portolan/firmware)
  if("x64" IN_LIST PORTOLAN_FIRMWARE_ARCHS)
    install(FILES ${PORTOLAN_FW_DIR}/portolan-x64.efi ${PORTOLAN_FW_DIR}/portolan-x64.ffs
                  ${PORTOLAN_FW_DIR}/observer-x64.ffs DESTINATION ${CMAKE_INSTALL_DATADIR}/portolan/firmware)
  endif()
endif()

file(GLOB PORTOLAN_DOCS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${PORTOLAN_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The JSON contract of run, inspect, diff, boot and ovmf, for the programs that consume the reports.
file(GLOB PORTOLAN_SCHEMAS ${CMAKE_SOURCE_DIR}/docs/schemas/*.json)
install(FILES ${PORTOLAN_SCHEMAS} DESTINATION ${CMAKE_INSTALL_DATADIR}/portolan/schemas)
# Debian's copyright file (machine-readable), which names the licence; the licence's text itself.
install(FILES ${CMAKE_SOURCE_DIR}/cmake/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME portolan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "flash-map PEI module for IA-32 and X64 firmware: run, build, inspect and boot images")
# One string: a list of quoted pieces would reach the control file joined by ";".
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "The portolan command runs the Portolan PEI module on a flash image under an emulated PEI Foundation, builds\n"
       "images from layout files, inspects and draws them, boots them under QEMU with its own boot stub and under\n"
       "OVMF's own PEI core. The IA-32 and X64 PEIMs, their observers and the boot stub are installed under\n"
       "/usr/share/portolan/firmware.")
set(CPACK_PACKAGE_CONTACT "Portolan developers <portolan@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qemu-system-x86")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "uefitool-cli, ovmf, ovmf-ia32")
include(CPack)
