# Builds the front end (ui/, a Vite project) into ui/dist when it exists.
# The shell embeds ui/dist; see the asset embedding in src/shell.
set(QUILLORA_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(QUILLORA_UI_DIST "${QUILLORA_UI_DIR}/dist")
set(QUILLORA_UI_TARGET "")
if(EXISTS "${QUILLORA_UI_DIR}/package.json")
  find_program(NPM_EXECUTABLE npm REQUIRED)
  file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
    "${QUILLORA_UI_DIR}/src/*" "${QUILLORA_UI_DIR}/public/*" "${QUILLORA_UI_DIR}/*.html"
    "${QUILLORA_UI_DIR}/vite.config.*" "${QUILLORA_UI_DIR}/package.json")
  add_custom_command(
    OUTPUT "${CMAKE_BINARY_DIR}/ui-build.stamp"
    COMMAND "${NPM_EXECUTABLE}" run build --silent
    COMMAND "${CMAKE_COMMAND}" -E touch "${CMAKE_BINARY_DIR}/ui-build.stamp"
    WORKING_DIRECTORY "${QUILLORA_UI_DIR}"
    DEPENDS ${_ui_inputs}
    COMMENT "Building the front end"
    VERBATIM)
  add_custom_target(ui_dist ALL DEPENDS "${CMAKE_BINARY_DIR}/ui-build.stamp")
  set(QUILLORA_UI_TARGET ui_dist)
endif()
