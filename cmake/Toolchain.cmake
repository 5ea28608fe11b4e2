# Build speed on small machines: ccache (with the sloppiness that precompiled headers need) and mold.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
      ${CCACHE_PROGRAM})
endif()
find_program(MOLD_PROGRAM mold)
if(WIN32)
  # One .exe each, without MinGW's run-time DLLs beside it.
  add_link_options(-static)
elseif(MOLD_PROGRAM)
  add_link_options(-fuse-ld=mold)
endif()

set(TAMSO_SANITIZE "" CACHE STRING "Sanitizers to build with: address,undefined or thread")
if(TAMSO_SANITIZE)
  add_compile_options(-fsanitize=${TAMSO_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${TAMSO_SANITIZE})
  if(TAMSO_SANITIZE MATCHES thread)
    # Asio's fences are invisible to ThreadSanitizer; g++ warns about each, and the warning would
    # fail the build. The races it looks for are in our own code.
    add_compile_options(-Wno-tsan)
  endif()
endif()
