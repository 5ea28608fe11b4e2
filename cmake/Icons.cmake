# tamso_render_icons(<out-variable> <size>...): the product's icon as PNGs of the given sizes,
# rendered from the page's own logo when building, as <build>/icons/<size>x<size>/tamso-server.png.
include_guard(GLOBAL)
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(TAMSO_ICON_SOURCE ${CMAKE_SOURCE_DIR}/frontend/src/assets/logo.svg)

function(tamso_render_icons out)
  set(files "")
  foreach(size ${ARGN})
    set(icon ${CMAKE_BINARY_DIR}/icons/${size}x${size}/tamso-server.png)
    add_custom_command(OUTPUT ${icon}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/icons/${size}x${size}
      COMMAND ${RSVG_CONVERT} --width=${size} --height=${size} --output=${icon} ${TAMSO_ICON_SOURCE}
      DEPENDS ${TAMSO_ICON_SOURCE} VERBATIM)
    list(APPEND files ${icon})
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()
