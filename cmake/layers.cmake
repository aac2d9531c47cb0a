# velkora_layer(<name> [DEPENDS <layer>...])
# The folder <name> as the static library velkora_<name>. Its include root holds a
# link to that one folder, so code sees a layer's headers only by linking the layer:
# an include from a lower layer into a higher one does not compile.
function(velkora_layer name)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  set(root "${CMAKE_BINARY_DIR}/layers/${name}")
  file(MAKE_DIRECTORY "${root}")
  if(NOT EXISTS "${root}/${name}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/${name}" "${root}/${name}" SYMBOLIC)
  endif()
  add_library(velkora_${name} STATIC)
  target_include_directories(velkora_${name} PUBLIC "${root}" "${VELKORA_GENERATED_DIR}")
  target_link_libraries(velkora_${name} PUBLIC velkora_thirdparty)
  foreach(lower IN LISTS ARG_DEPENDS)
    target_link_libraries(velkora_${name} PUBLIC velkora_${lower})
  endforeach()
endfunction()
