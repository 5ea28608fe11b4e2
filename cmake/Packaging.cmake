# Installation (bin/, the desktop entry and the icon theme sizes) and the Debian package.
include(GNUInstallDirs)

# The icon in the sizes desktops ask for, rendered from the page's own logo when building.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_source ${CMAKE_SOURCE_DIR}/frontend/src/assets/logo.svg)
set(icon_files "")
foreach(size 16 22 24 32 48 64 128 256 512)
  set(icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/tamso-server.png)
  add_custom_command(OUTPUT ${icon}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${icon} ${icon_source}
    DEPENDS ${icon_source} VERBATIM)
  list(APPEND icon_files ${icon})
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(tamso_icons ALL DEPENDS ${icon_files})
install(FILES ${icon_source} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME tamso-server.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/tamso-server.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

if(TARGET tamso-server)
  install(TARGETS tamso-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
# The supervisor ends a run time's processes when the program stops; it belongs beside it.
if(TARGET tamso-supervisor)
  install(TARGETS tamso-supervisor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tamso-server)
set(CPACK_PACKAGE_VERSION ${TAMSO_BUILD_VERSION})
set(CPACK_PACKAGE_CONTACT "Tamso Server developers <dev@tamso-server.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A simple local web preview server")
set(CPACK_PACKAGE_DESCRIPTION "Drop a folder on the window to preview it as a website at once, on this\
 computer and on phones in the same network. Static sites are served directly; PHP, Python and\
 Node.js sites run in their own run times.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# The libraries come from the binaries themselves; the rest is what the program opens at run time.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libwebkit2gtk-4.1-0, libgtk-3-0, shared-mime-info")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
