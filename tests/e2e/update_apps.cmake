# Two copies of the application for the update end-to-end test, at versions
# 1.0.0 and 1.0.1. Their updater asks a loopback server on a fixed port and
# trusts a key pair made here with minisign; the pair stays in the build
# folder, never in the source tree. Both link the same library as quillora:
# only their generated configuration differs, so they cost two links, not
# two builds.
find_program(MINISIGN_EXECUTABLE minisign)
find_program(BASE64_EXECUTABLE base64)
if(NOT MINISIGN_EXECUTABLE OR NOT BASE64_EXECUTABLE)
  message(STATUS "minisign or base64 missing: the update end-to-end test is left out")
  return()
endif()

set(_dir "${CMAKE_BINARY_DIR}/update-e2e")
# A port of its own per build folder (20000-29999, below the ephemeral range),
# so test runs of two build folders do not meet.
string(MD5 _hash "${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_hash}" 0 4 _hash)
math(EXPR QUILLORA_UPDATE_E2E_PORT "20000 + 0x${_hash} % 10000")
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

file(READ "${CMAKE_BINARY_DIR}/generated/app_config.cpp" _config)
set(_endpoint "http://127.0.0.1:${QUILLORA_UPDATE_E2E_PORT}/updates/latest.json")
foreach(_version 1.0.0 1.0.1)
  string(REPLACE "." "_" _name "${_version}")
  set(_text "${_config}")
  string(REGEX REPLACE "c\\.version = [^\n]*" "c.version = R\"cfg(${_version})cfg\";" _text "${_text}")
  string(REGEX REPLACE "c\\.updater_endpoint = [^\n]*" "c.updater_endpoint = R\"cfg(${_endpoint})cfg\";" _text "${_text}")
  string(REGEX REPLACE "c\\.updater_pubkey = [^\n]*" "c.updater_pubkey = R\"cfg(${_pubkey})cfg\";" _text "${_text}")
  file(WRITE "${_dir}/app_config_${_name}.cpp.new" "${_text}")
  configure_file("${_dir}/app_config_${_name}.cpp.new" "${_dir}/app_config_${_name}.cpp" COPYONLY)
  add_executable(quillora_update_${_name} "${CMAKE_SOURCE_DIR}/src/main.cpp" "${_dir}/app_config_${_name}.cpp")
  target_link_libraries(quillora_update_${_name} PRIVATE quillora_app)
  add_dependencies(e2e_tests quillora_update_${_name})
endforeach()

target_compile_definitions(e2e_tests PRIVATE
  QUILLORA_UPDATE_E2E_DIR="${_dir}" QUILLORA_UPDATE_E2E_PORT=${QUILLORA_UPDATE_E2E_PORT})
