# tamso_embed(<target> <symbol> <files...>): compiles the files into <target> as read-only byte
# arrays, reachable through `std::span<const EmbeddedFile> <symbol>()` declared in platform/embedded.hpp.
function(tamso_embed target symbol)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${symbol}.cpp)
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${out} -DSYMBOL=${symbol} -DBASE=${CMAKE_SOURCE_DIR}
            -DFILES=${files} -P ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${symbol}" VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
