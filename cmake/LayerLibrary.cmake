# ft_layer_library(name DEPS ...): a static library of every .cpp in the
# current folder, so that adding a source file needs no edit here.
function(ft_layer_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC ft::settings ${ARG_DEPS})
  else()
    # A layer that has only headers so far.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ft::settings ${ARG_DEPS})
  endif()
  add_library(ft::${name} ALIAS ${name})
endfunction()
