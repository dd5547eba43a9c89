# A copy of the application whose back end is a loopback port of this build
# folder's own (6000-7999, below the ephemeral range and apart from the other
# copies' ranges), where the dictation end-to-end tests run the fake back end
# with its transcription function. Only its generated configuration differs.
string(MD5 _hash "dictation-app:${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_hash}" 0 4 _hash)
math(EXPR QUILLORA_DICTATION_E2E_PORT "6000 + 0x${_hash} % 2000")
set(_dir "${CMAKE_BINARY_DIR}/dictation-e2e")
file(MAKE_DIRECTORY "${_dir}")
file(READ "${CMAKE_BINARY_DIR}/generated/app_config.cpp" _config)
string(REGEX REPLACE "c\\.backend_url = [^\n]*"
       "c.backend_url = R\"cfg(http://127.0.0.1:${QUILLORA_DICTATION_E2E_PORT})cfg\";" _config "${_config}")
file(WRITE "${_dir}/app_config.cpp.new" "${_config}")
configure_file("${_dir}/app_config.cpp.new" "${_dir}/app_config.cpp" COPYONLY)
add_executable(quillora_dictation_app "${CMAKE_SOURCE_DIR}/src/main.cpp" "${_dir}/app_config.cpp")
target_link_libraries(quillora_dictation_app PRIVATE quillora_app)
add_dependencies(e2e_tests quillora_dictation_app)
target_compile_definitions(e2e_tests PRIVATE QUILLORA_DICTATION_E2E_PORT=${QUILLORA_DICTATION_E2E_PORT})
