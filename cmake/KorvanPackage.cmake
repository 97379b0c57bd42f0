# What a Debian package of Korvan holds beside the programs (whose own CMakeLists install
# them), and the package itself: `cmake --build build --target package` writes
# korvan_<version>_<arch>.deb into the build folder.
include(GNUInstallDirs)

set(korvan_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/korvan)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${korvan_doc_dir})
install(FILES ${PROJECT_SOURCE_DIR}/res/copyright DESTINATION ${korvan_doc_dir})

if(UNIX AND NOT APPLE)
    # Man pages gzipped as Debian keeps them; -n leaves out the time, so builds are repeatable.
    find_program(KORVAN_GZIP gzip)
    set(korvan_man_pages korvan.1 korvan-sim.1)
    set(korvan_man_outputs)
    foreach(page IN LISTS korvan_man_pages)
        set(source ${PROJECT_SOURCE_DIR}/docs/man/${page})
        if(KORVAN_GZIP)
            set(output ${CMAKE_CURRENT_BINARY_DIR}/man/${page}.gz)
            add_custom_command(OUTPUT ${output}
                               COMMAND ${CMAKE_COMMAND} -E make_directory
                                       ${CMAKE_CURRENT_BINARY_DIR}/man
                               COMMAND ${KORVAN_GZIP} -9nc ${source} > ${output}
                               DEPENDS ${source} VERBATIM)
        else()
            set(output ${source})
        endif()
        list(APPEND korvan_man_outputs ${output})
    endforeach()
    add_custom_target(korvan_man_pages ALL DEPENDS ${korvan_man_outputs})
    install(FILES ${korvan_man_outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

    if(KORVAN_BUILD_GUI)
        install(FILES ${PROJECT_SOURCE_DIR}/res/org.korvan.korvan.desktop
                DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
        install(FILES ${PROJECT_SOURCE_DIR}/res/org.korvan.korvan.metainfo.xml
                DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
        foreach(size 16 24 32 48 64 128 256)
            install(FILES ${PROJECT_SOURCE_DIR}/res/icons/korvan-${size}.png
                    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
                    RENAME korvan.png)
        endforeach()
        install(FILES ${PROJECT_SOURCE_DIR}/res/korvan.svg
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    endif()
endif()

set(KORVAN_PACKAGE_CONTACT "The Korvan developers <korvan@korvan.invalid>"
    CACHE STRING "Maintainer of the Debian package: name <address>")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvan)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The Korvan developers")
# Korvan is MIT-licensed; the package's copyright file says so with the third-party parts.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGE_CONTACT ${KORVAN_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "configure a cellular data unit over a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvan is a tool for the field technician who sets up a cellular data unit (DTU):\n\
it fetches the unit's parameters over a serial port, shows them in an editable grid,\n\
writes the edited values back and logs the unit's trace lines. The package also holds\n\
korvan-cli, which configures many units at once from the command line, and korvan-sim,\n\
a simulated unit on a pseudo-terminal.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# One package with every installed component (korvan, korvan-sim, and any program added later).
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Library dependencies come from the binaries (dpkg-shlibdeps). What the linker cannot see is
# added by hand: Qt loads its platform plugins at run time, the Chinese window reads Qt's own
# Chinese texts from the system's Qt (they are Qt's file, not built in), and the Chinese texts
# need a font.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(KORVAN_BUILD_GUI)
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, qt6-translations-l10n")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei")
endif()
include(CPack)
