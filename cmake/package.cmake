# The installed layout and the Debian package built from it: the application,
# its hotkey command and its local back end in /opt/quillora, the launcher, the icons and the
# AppStream metadata under /usr/share. The package's dependencies come from
# the binaries (dpkg-shlibdeps), so they follow what the build links.
#
# `cmake --build <dir> --target package` writes the package of any build
# folder; a folder that builds the tests also packages on every build (the
# `deb` target), from the binaries it has just linked, so the package test
# checks what this build made without a second build.
_cfg_get(QUILLORA_APP_ID identifier)
_cfg_get(QUILLORA_PRODUCT_NAME product_name)
_cfg_get(QUILLORA_DESCRIPTION description)
_cfg_get(QUILLORA_APP_VERSION version)
if(QUILLORA_VERSION_OVERRIDE)
  set(QUILLORA_APP_VERSION "${QUILLORA_VERSION_OVERRIDE}")
endif()

set(QUILLORA_INSTALL_DIR "/opt/quillora")
set(_pkg_dir "${CMAKE_BINARY_DIR}/packaging")
set(_templates "${CMAKE_SOURCE_DIR}/packaging/linux")
set(IDENTIFIER "${QUILLORA_APP_ID}")
set(PRODUCT_NAME "${QUILLORA_PRODUCT_NAME}")
set(DESCRIPTION "${QUILLORA_DESCRIPTION}")
set(EXEC "${QUILLORA_INSTALL_DIR}/quillora")
configure_file("${_templates}/app.desktop.in" "${_pkg_dir}/${QUILLORA_APP_ID}.desktop" @ONLY)
configure_file("${_templates}/app.metainfo.xml.in" "${_pkg_dir}/${QUILLORA_APP_ID}.metainfo.xml" @ONLY)
# Ends what runs from the package's files when it is removed or upgraded.
configure_file("${_templates}/prerm.in" "${_pkg_dir}/prerm" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS quillora quillora-hotkey RUNTIME DESTINATION "opt/quillora" COMPONENT quillora)
if(TARGET quillora-server)
  install(TARGETS quillora-server RUNTIME DESTINATION "opt/quillora" COMPONENT quillora)
endif()
install(FILES "${_pkg_dir}/${QUILLORA_APP_ID}.desktop" DESTINATION "usr/share/applications" COMPONENT quillora)
install(FILES "${_pkg_dir}/${QUILLORA_APP_ID}.metainfo.xml" DESTINATION "usr/share/metainfo" COMPONENT quillora)
foreach(_icon "32x32:32x32" "128x128:128x128" "256x256:128x128@2x")
  string(REPLACE ":" ";" _icon "${_icon}")
  list(GET _icon 0 _size)
  list(GET _icon 1 _file)
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${_file}.png" DESTINATION "usr/share/icons/hicolor/${_size}/apps"
          RENAME "${QUILLORA_APP_ID}.png" COMPONENT quillora)
endforeach()

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE _rc ERROR_QUIET)
if(NOT _rc EQUAL 0 OR NOT _deb_arch)
  set(_deb_arch amd64)
endif()
set(QUILLORA_DEB_FILE "quillora_${QUILLORA_APP_VERSION}_${_deb_arch}.deb")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillora)
set(CPACK_PACKAGE_VERSION "${QUILLORA_APP_VERSION}")
set(CPACK_PACKAGE_VENDOR "${QUILLORA_PRODUCT_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${QUILLORA_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION "${QUILLORA_PRODUCT_NAME} turns speech into text wherever you type: hold the dictation key, speak, and the words appear in the application you were typing in.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
# Only the application's own files: the bundled libraries' install rules
# (headers, static archives) stay out.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};quillora;/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME "${QUILLORA_DEB_FILE}")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${_deb_arch}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLORA_PRODUCT_NAME} <support@quillora.app>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quillora.app/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${_pkg_dir}/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The fonts the pages name; without them the pages fall back to heavier ones.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-inter-variable, fonts-urw-base35, fonts-noto-color-emoji")
include(CPack)

if(QUILLORA_BUILD_TESTS)
  set(QUILLORA_DEB_PATH "${CPACK_PACKAGE_DIRECTORY}/${QUILLORA_DEB_FILE}")
  set(_deb_inputs quillora quillora-hotkey "${_pkg_dir}/${QUILLORA_APP_ID}.desktop"
    "${_pkg_dir}/${QUILLORA_APP_ID}.metainfo.xml" "${_pkg_dir}/prerm")
  if(TARGET quillora-server)
    list(APPEND _deb_inputs quillora-server)
  endif()
  add_custom_command(OUTPUT "${QUILLORA_DEB_PATH}"
    COMMAND "${CMAKE_CPACK_COMMAND}" --config "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
    DEPENDS ${_deb_inputs}
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMENT "Packaging ${QUILLORA_DEB_FILE}"
    VERBATIM)
  add_custom_target(deb ALL DEPENDS "${QUILLORA_DEB_PATH}")
endif()
