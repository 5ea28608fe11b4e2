# Installation (bin/, the desktop entry and the icon theme sizes) and the Debian package; on
# Windows a zip and an installer.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/PackagingWindows.cmake)
  return()
endif()
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/Icons.cmake)

# The icon in the sizes desktops ask for.
set(icon_sizes 16 22 24 32 48 64 128 256 512)
tamso_render_icons(icon_files ${icon_sizes})
foreach(size icon IN ZIP_LISTS icon_sizes icon_files)
  install(FILES ${icon} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_target(tamso_icons ALL DEPENDS ${icon_files})
install(FILES ${TAMSO_ICON_SOURCE} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME tamso-server.svg)
install(FILES ${CMAKE_SOURCE_DIR}/resources/tamso-server.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The program looks for its supervisor and its "runtimes" folder beside its own file, so both
# live in a private folder with it; bin/ holds a link, which /proc/self/exe sees through.
set(TAMSO_PROGRAM_DIR lib/tamso-server)
install(TARGETS tamso-server tamso-supervisor RUNTIME DESTINATION ${TAMSO_PROGRAM_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/resources/runtimes/python/tamso_wsgi.py
        DESTINATION ${TAMSO_PROGRAM_DIR}/runtimes/python)

# The run times are the distribution's own, linked in the layout the program expects (as
# scripts/runtimes does for a checkout). The PHP module's link names the version found here.
file(GLOB php_modules /usr/lib/apache2/modules/libphp8*.so)
file(GLOB php_extensions LIST_DIRECTORIES true /usr/lib/php/20*)
list(SORT php_modules COMPARE NATURAL)
list(SORT php_extensions COMPARE NATURAL)
list(POP_BACK php_modules php_module)
list(POP_BACK php_extensions php_extension)
if(NOT php_module OR NOT php_extension)
  set(php_module /usr/lib/apache2/modules/libphp8.2.so)
  set(php_extension /usr/lib/php/20220829)
endif()
set(runtime_links
  "/usr/sbin/apache2|apache/Apache24/bin/httpd"
  "/usr/lib/apache2/modules|apache/Apache24/modules"
  "/etc/mime.types|apache/Apache24/conf/mime.types"
  "${php_module}|php/libphp8.so"
  "${php_extension}|php/ext"
  "/usr/bin/python3|python/python3"
  "/usr/bin/node|node/node")
foreach(entry ${runtime_links})
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 link_target)
  list(GET entry 1 link_name)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAMSO_PROGRAM_DIR}/runtimes/${link_name}\")
    get_filename_component(folder \"\${link}\" DIRECTORY)
    file(MAKE_DIRECTORY \"\${folder}\")
    file(CREATE_LINK \"${link_target}\" \"\${link}\" SYMBOLIC)")
endforeach()
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ../${TAMSO_PROGRAM_DIR}/tamso-server
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tamso-server\" SYMBOLIC)")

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
# The libraries come from the binaries themselves; /etc/mime.types is read at run time, by the
# preview server and by Apache through the run-time folder.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "media-types")
# The run times: static sites need none, PHP, Python and Node.js projects their own. apache2-bin
# rather than apache2, which would also install and start a system web server.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, apache2-bin, libapache2-mod-php, python3-waitress, nodejs")
include(CPack)
