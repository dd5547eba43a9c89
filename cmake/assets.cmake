# Embeds the front-end build (ui/dist, see cmake/ui.cmake) into the executable:
# a small host tool Brotli-compresses every file into a generated source with
# the asset table that src/shell/assets.cpp serves from. The tool runs on every
# build but rewrites its outputs only when the front end changed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(EMBED_DEPS REQUIRED IMPORTED_TARGET libbrotlienc libsodium)

add_executable(quillora_embed_assets "${CMAKE_SOURCE_DIR}/cmake/embed_assets.cpp")
target_link_libraries(quillora_embed_assets PRIVATE PkgConfig::EMBED_DEPS)

set(QUILLORA_ASSETS_SOURCE "${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp")
# Exactly the bytes that were embedded, for the tests.
set(QUILLORA_ASSETS_COPY "${CMAKE_BINARY_DIR}/generated/ui_dist")

# The 32 x 32 bundle icon is every window's icon and the tray's.
set(QUILLORA_WINDOW_ICON "${CMAKE_SOURCE_DIR}/icons/32x32.png")
set(_icon_arg "")
if(EXISTS "${QUILLORA_WINDOW_ICON}")
  set(_icon_arg "${QUILLORA_WINDOW_ICON}")
endif()

add_custom_target(quillora_assets
  COMMAND quillora_embed_assets "${QUILLORA_UI_DIST}" "${QUILLORA_ASSETS_SOURCE}" "${QUILLORA_ASSETS_COPY}"
          ${_icon_arg}
  BYPRODUCTS "${QUILLORA_ASSETS_SOURCE}"
  COMMENT "Embedding the front end"
  VERBATIM)
add_dependencies(quillora_assets quillora_embed_assets)
if(QUILLORA_UI_TARGET)
  add_dependencies(quillora_assets ${QUILLORA_UI_TARGET})
endif()

list(APPEND QUILLORA_GENERATED_SOURCES "${QUILLORA_ASSETS_SOURCE}")
