# One static library per source folder. Each target sees only the headers of
# its own folder and of the folders it links, so an include that reaches up a
# layer fails to compile. A folder's view is a directory holding one link to
# the folder; targets publish their view to whoever links them.
set(QUILLORA_VIEWS "${CMAKE_BINARY_DIR}/include-views")

function(quillora_view folder out)
  set(_view "${QUILLORA_VIEWS}/${folder}")
  if(NOT EXISTS "${_view}/${folder}")
    file(MAKE_DIRECTORY "${_view}")
    file(CREATE_LINK "${CMAKE_SOURCE_DIR}/src/${folder}" "${_view}/${folder}" SYMBOLIC)
  endif()
  set(${out} "${_view}" PARENT_SCOPE)
endfunction()

# quillora_layer(<target> FOLDER <dir> [SOURCES files...] [EXCLUDE files...]
#                [DEPS targets...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Without SOURCES, every .cpp below src/<dir> joins, less EXCLUDE.
function(quillora_layer name)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;EXCLUDE;DEPS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(NOT L_SOURCES)
    file(GLOB_RECURSE L_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/${L_FOLDER}/*.cpp")
    foreach(_x IN LISTS L_EXCLUDE)
      list(REMOVE_ITEM L_SOURCES "${CMAKE_SOURCE_DIR}/src/${_x}")
    endforeach()
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  quillora_view(${L_FOLDER} _view)
  target_include_directories(${name} PUBLIC "${_view}")
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  target_link_libraries(${name} PUBLIC ${L_DEPS} ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()
