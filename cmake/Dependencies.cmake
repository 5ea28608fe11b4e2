find_package(Threads REQUIRED)
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
  return()
endif()
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL 7.85 REQUIRED)

# Asio and Beast are compiled once (src/http/asio_impl.cpp) instead of in every translation unit.
add_library(tamso_boost INTERFACE)
target_link_libraries(tamso_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(tamso_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_BEAST_USE_STD_STRING_VIEW)

# QR codes and PNG images for the LAN preview addresses; neither ships a CMake package.
find_package(PkgConfig REQUIRED)
pkg_check_modules(qrcodegencpp REQUIRED IMPORTED_TARGET qrcodegencpp)
pkg_check_modules(spng REQUIRED IMPORTED_TARGET spng)
