# A copy of the application whose model repository is a loopback port of this
# build folder's own (10000-19999, below the ephemeral range), where the
# end-to-end test of the Models page serves its fake repository. Only its
# generated configuration differs.
string(MD5 _hash "models-app:${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_hash}" 0 4 _hash)
math(EXPR QUILLORA_MODELS_E2E_PORT "10000 + 0x${_hash} % 10000")
set(_dir "${CMAKE_BINARY_DIR}/models-e2e")
file(MAKE_DIRECTORY "${_dir}")
file(READ "${CMAKE_BINARY_DIR}/generated/app_config.cpp" _config)
string(REGEX REPLACE "c\\.models_url = [^\n]*"
       "c.models_url = R\"cfg(http://127.0.0.1:${QUILLORA_MODELS_E2E_PORT}/models/)cfg\";" _config "${_config}")
file(WRITE "${_dir}/app_config.cpp.new" "${_config}")
configure_file("${_dir}/app_config.cpp.new" "${_dir}/app_config.cpp" COPYONLY)
add_executable(quillora_models "${CMAKE_SOURCE_DIR}/src/main.cpp" "${_dir}/app_config.cpp")
target_link_libraries(quillora_models PRIVATE quillora_app)
add_dependencies(e2e_tests quillora_models)
target_compile_definitions(e2e_tests PRIVATE QUILLORA_MODELS_E2E_PORT=${QUILLORA_MODELS_E2E_PORT})
