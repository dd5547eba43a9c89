# Copies of the application for the end-to-end tests. Each links the same
# library as quillora and differs only in its generated configuration, so a
# copy costs one link, not one build.

# A port of this build folder's own in [base, base + span), below the
# ephemeral range, so test runs of two build folders do not meet.
function(quillora_variant_port out seed base span)
  string(MD5 _hash "${seed}")
  string(SUBSTRING "${_hash}" 0 4 _hash)
  math(EXPR _port "${base} + 0x${_hash} % ${span}")
  set(${out} ${_port} PARENT_SCOPE)
endfunction()

# quillora_app_variant(<target> <folder> [<field> <value>]...): the
# application built as <target> whose configuration field c.<field> holds
# <value> instead; the end-to-end tests depend on it.
function(quillora_app_variant target folder)
  set(_dir "${CMAKE_BINARY_DIR}/${folder}")
  file(MAKE_DIRECTORY "${_dir}")
  file(READ "${CMAKE_BINARY_DIR}/generated/app_config.cpp" _config)
  set(_pairs ${ARGN})
  while(_pairs)
    list(POP_FRONT _pairs _field _value)
    string(REGEX REPLACE "c\\.${_field} = [^\n]*" "c.${_field} = R\"cfg(${_value})cfg\";" _config "${_config}")
  endwhile()
  # Written through a copy so an unchanged configuration relinks nothing.
  file(WRITE "${_dir}/${target}_config.cpp.new" "${_config}")
  configure_file("${_dir}/${target}_config.cpp.new" "${_dir}/${target}_config.cpp" COPYONLY)
  add_executable(${target} "${CMAKE_SOURCE_DIR}/src/main.cpp" "${_dir}/${target}_config.cpp")
  target_link_libraries(${target} PRIVATE quillora_app)
  add_dependencies(e2e_tests ${target})
endfunction()

# Against the fake back end (with its transcription function) on a port of
# its own (6000-7999), dictating into another application.
quillora_variant_port(QUILLORA_DICTATION_E2E_PORT "dictation-app:${CMAKE_BINARY_DIR}" 6000 2000)
quillora_app_variant(quillora_dictation_app dictation-e2e
  backend_url "http://127.0.0.1:${QUILLORA_DICTATION_E2E_PORT}")
target_compile_definitions(e2e_tests PRIVATE QUILLORA_DICTATION_E2E_PORT=${QUILLORA_DICTATION_E2E_PORT})

# Against a fake model repository (10000-19999), for the Models page.
quillora_variant_port(QUILLORA_MODELS_E2E_PORT "models-app:${CMAKE_BINARY_DIR}" 10000 10000)
quillora_app_variant(quillora_models models-e2e
  models_url "http://127.0.0.1:${QUILLORA_MODELS_E2E_PORT}/models/")
target_compile_definitions(e2e_tests PRIVATE QUILLORA_MODELS_E2E_PORT=${QUILLORA_MODELS_E2E_PORT})

# Against quillora-server (24000-28999), signing up through the real pages.
if(TARGET quillora-server)
  quillora_variant_port(QUILLORA_LOCAL_BACKEND_E2E_PORT "local-backend:${CMAKE_BINARY_DIR}" 24000 5000)
  quillora_app_variant(quillora_local_backend local-backend-e2e
    backend_url "http://127.0.0.1:${QUILLORA_LOCAL_BACKEND_E2E_PORT}")
  add_dependencies(e2e_tests quillora-server)
  target_compile_definitions(e2e_tests PRIVATE QUILLORA_LOCAL_BACKEND_E2E_PORT=${QUILLORA_LOCAL_BACKEND_E2E_PORT})

  # What ./scripts/install --build-dir takes (the application, the server,
  # the desktop entry), for a copy whose back end is on a port of its own
  # (29000-32499), so the installed copy starts its own server there.
  quillora_variant_port(QUILLORA_INSTALL_E2E_PORT "install:${CMAKE_BINARY_DIR}" 29000 3500)
  quillora_app_variant(quillora_install_app install-e2e
    backend_url "http://127.0.0.1:${QUILLORA_INSTALL_E2E_PORT}")
  set(_install_dir "${CMAKE_BINARY_DIR}/install-e2e/build")
  add_dependencies(quillora_install_app quillora-server quillora-hotkey)
  add_custom_command(TARGET quillora_install_app POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_install_dir}/server" "${_install_dir}/packaging"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quillora_install_app>" "${_install_dir}/quillora"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quillora-hotkey>" "${_install_dir}/quillora-hotkey"
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:quillora-server>" "${_install_dir}/server/quillora-server"
    COMMAND "${CMAKE_COMMAND}" -E copy "${CMAKE_BINARY_DIR}/packaging/${QUILLORA_APP_ID}.desktop" "${_install_dir}/packaging/"
    VERBATIM)
  target_compile_definitions(e2e_tests PRIVATE QUILLORA_INSTALL_E2E_PORT=${QUILLORA_INSTALL_E2E_PORT}
    QUILLORA_INSTALL_E2E_BUILD="${_install_dir}" QUILLORA_DEB_PATH="${QUILLORA_DEB_PATH}")
  add_dependencies(e2e_tests deb)
endif()

# Versions 1.0.0 and 1.0.1 for the update test (20000-29999). Their updater
# asks a loopback server and trusts a key pair made here with minisign; the
# pair stays in the build folder, never in the source tree.
find_program(MINISIGN_EXECUTABLE minisign)
find_program(BASE64_EXECUTABLE base64)
if(NOT MINISIGN_EXECUTABLE OR NOT BASE64_EXECUTABLE)
  message(STATUS "minisign or base64 missing: the update end-to-end test is left out")
  return()
endif()
set(_dir "${CMAKE_BINARY_DIR}/update-e2e")
file(MAKE_DIRECTORY "${_dir}")
if(NOT EXISTS "${_dir}/update.sec" OR NOT EXISTS "${_dir}/update.pub")
  file(REMOVE "${_dir}/update.sec" "${_dir}/update.pub")
  execute_process(COMMAND "${MINISIGN_EXECUTABLE}" -G -W -p "${_dir}/update.pub" -s "${_dir}/update.sec"
                  INPUT_FILE /dev/null OUTPUT_QUIET ERROR_VARIABLE _err RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "minisign could not make the update test key: ${_err}")
  endif()
endif()
execute_process(COMMAND "${BASE64_EXECUTABLE}" -w0 "${_dir}/update.pub" OUTPUT_VARIABLE _pubkey RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "could not read ${_dir}/update.pub")
endif()
# A port in 20000-23999 for the update server.
quillora_variant_port(QUILLORA_UPDATE_E2E_PORT "${CMAKE_BINARY_DIR}" 20000 4000)
foreach(_version 1.0.0 1.0.1)
  string(REPLACE "." "_" _name "${_version}")
  quillora_app_variant(quillora_update_${_name} update-e2e
    version "${_version}"
    updater_endpoint "http://127.0.0.1:${QUILLORA_UPDATE_E2E_PORT}/updates/latest.json"
    updater_pubkey "${_pubkey}")
endforeach()
target_compile_definitions(e2e_tests PRIVATE
  QUILLORA_UPDATE_E2E_DIR="${_dir}" QUILLORA_UPDATE_E2E_PORT=${QUILLORA_UPDATE_E2E_PORT})
