# The Windows package, as a zip to unpack anywhere and as an installer made with NSIS. Both
# hold one folder: the program at its top, where it looks for its "runtimes" folder, and in
# that folder our WSGI adapter script. The program is linked statically (the MinGW run time,
# libstdc++ and winpthreads included) and carries the page and the catalogs inside it, so
# nothing else goes beside it. The run times themselves (Apache with PHP, Python, Node.js) are
# the user's to put into "runtimes".
install(TARGETS tamso-server RUNTIME DESTINATION .)
install(FILES ${CMAKE_SOURCE_DIR}/resources/runtimes/python/tamso_wsgi.py DESTINATION runtimes/python)

set(CPACK_GENERATOR ZIP NSIS)
# The build keeps its debugging information (most of the program's size); the packages do not.
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_NAME tamso-server)
set(CPACK_PACKAGE_VENDOR "Tamso Server developers")
set(CPACK_PACKAGE_VERSION ${TAMSO_BUILD_VERSION})
set(CPACK_PACKAGE_FILE_NAME tamso-server-${TAMSO_BUILD_VERSION}-windows-x64)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "A simple local web preview server")
# A 64-bit program: "Program Files", not the 32-bit "Program Files (x86)" that NSIS assumes.
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Tamso Server")
# One start-menu entry for the program; it sits at the top of the folder, not in bin\.
set(CPACK_PACKAGE_EXECUTABLES tamso-server "Tamso Server")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY .)
set(CPACK_NSIS_DISPLAY_NAME "Tamso Server")
set(CPACK_NSIS_PACKAGE_NAME "Tamso Server")
set(CPACK_NSIS_INSTALLED_ICON_NAME tamso-server.exe)
set(CPACK_NSIS_MUI_ICON ${TAMSO_WINDOWS_ICON})
set(CPACK_NSIS_MUI_UNIICON ${TAMSO_WINDOWS_ICON})
set(CPACK_NSIS_MUI_FINISHPAGE_RUN tamso-server.exe)
# A new version replaces the old one instead of going on top of it.
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
# There is no license text to agree to.
set(CPACK_NSIS_IGNORE_LICENSE_PAGE ON)
include(CPack)
