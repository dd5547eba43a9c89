# A copy of the application whose back end is quillora-server on a port of
# this build folder's own (30000-39999), for the end-to-end test of signing
# up through the real pages. Only its generated configuration differs.
if(NOT TARGET quillora-server)
  return()
endif()
string(MD5 _hash "local-backend:${CMAKE_BINARY_DIR}")
string(SUBSTRING "${_hash}" 0 4 _hash)
math(EXPR QUILLORA_LOCAL_BACKEND_E2E_PORT "30000 + 0x${_hash} % 10000")
set(_dir "${CMAKE_BINARY_DIR}/local-backend-e2e")
file(MAKE_DIRECTORY "${_dir}")
file(READ "${CMAKE_BINARY_DIR}/generated/app_config.cpp" _config)
string(REGEX REPLACE "c\\.backend_url = [^\n]*"
       "c.backend_url = R\"cfg(http://127.0.0.1:${QUILLORA_LOCAL_BACKEND_E2E_PORT})cfg\";" _config "${_config}")
file(WRITE "${_dir}/app_config.cpp.new" "${_config}")
configure_file("${_dir}/app_config.cpp.new" "${_dir}/app_config.cpp" COPYONLY)
add_executable(quillora_local_backend "${CMAKE_SOURCE_DIR}/src/main.cpp" "${_dir}/app_config.cpp")
target_link_libraries(quillora_local_backend PRIVATE quillora_app)
add_dependencies(e2e_tests quillora_local_backend quillora-server)
target_compile_definitions(e2e_tests PRIVATE QUILLORA_LOCAL_BACKEND_E2E_PORT=${QUILLORA_LOCAL_BACKEND_E2E_PORT})
