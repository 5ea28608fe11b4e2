# The libraries of the Windows build. Debian ships MinGW builds of none but zlib, so:
# header-only libraries come from the build machine's own headers (through a folder that holds
# only them: the rest of /usr/include is glibc's), Boost.URL is compiled in from its one source
# file, and OpenSSL, qrcodegen and libspng are built from Debian's source packages by
# scripts/windows-deps into TAMSO_WINDOWS_DEPS.
set(TAMSO_WINDOWS_DEPS "" CACHE PATH "Prefix of the libraries scripts/windows-deps built for Windows")
if(NOT EXISTS "${TAMSO_WINDOWS_DEPS}/lib/libcrypto.a")
  message(FATAL_ERROR "No Windows libraries in '${TAMSO_WINDOWS_DEPS}': run scripts/windows-deps first")
endif()

set(cross_headers ${CMAKE_BINARY_DIR}/cross-headers)
file(MAKE_DIRECTORY ${cross_headers})
file(CREATE_LINK /usr/include/boost ${cross_headers}/boost SYMBOLIC)
file(CREATE_LINK /usr/include/nlohmann ${cross_headers}/nlohmann SYMBOLIC)

add_library(boost_headers INTERFACE)
target_include_directories(boost_headers SYSTEM INTERFACE ${cross_headers})
# Asio on Windows: Windows 10's socket calls, and none of <windows.h>'s min and max macros.
target_compile_definitions(boost_headers INTERFACE _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS boost_headers)

add_library(boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url_src.cpp)
target_link_libraries(boost_url PUBLIC boost_headers)
add_library(Boost::url ALIAS boost_url)

add_library(nlohmann_json_headers INTERFACE)
target_include_directories(nlohmann_json_headers SYSTEM INTERFACE ${cross_headers})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json_headers)

set(OPENSSL_ROOT_DIR ${TAMSO_WINDOWS_DEPS})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
# A static libcrypto needs the system's sockets, certificate store and random numbers.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

add_library(tamso_boost INTERFACE)
target_link_libraries(tamso_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(tamso_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
add_library(tamso_qrcodegen STATIC IMPORTED GLOBAL)
set_target_properties(tamso_qrcodegen PROPERTIES IMPORTED_LOCATION ${TAMSO_WINDOWS_DEPS}/lib/libqrcodegencpp.a
  INTERFACE_INCLUDE_DIRECTORIES ${TAMSO_WINDOWS_DEPS}/include)
add_library(PkgConfig::qrcodegencpp ALIAS tamso_qrcodegen)
add_library(tamso_spng STATIC IMPORTED GLOBAL)
set_target_properties(tamso_spng PROPERTIES IMPORTED_LOCATION ${TAMSO_WINDOWS_DEPS}/lib/libspng.a
  INTERFACE_INCLUDE_DIRECTORIES ${TAMSO_WINDOWS_DEPS}/include INTERFACE_COMPILE_DEFINITIONS SPNG_STATIC
  INTERFACE_LINK_LIBRARIES ZLIB::ZLIB)
add_library(PkgConfig::spng ALIAS tamso_spng)

# Tests: GoogleTest from the source Debian's libgtest-dev installs.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
