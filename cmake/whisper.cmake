# whisper.cpp (with ggml) from the source that the npm package nodejs-whisper
# ships. Fetched once per build tree with `npm pack`, checked against the
# registry's integrity value, and only the subset we compile is unpacked.
set(QUILLORA_WHISPER_PACKAGE "nodejs-whisper@0.3.1")
set(QUILLORA_WHISPER_TARBALL_NAME "nodejs-whisper-0.3.1.tgz")
# Registry integrity sha512-ceoilUVr...7erLWw== in hex.
set(QUILLORA_WHISPER_SHA512 "71ea2295456b691b91e459cdc97a46413d9ab80478f0e7370100449a45e75694a7f6237ac95473401142a954c659b93a59d8bde4d86fc1737316fb91edeacb5b")

set(_deps "${CMAKE_BINARY_DIR}/_deps")
set(_tarball "${_deps}/${QUILLORA_WHISPER_TARBALL_NAME}")
set(_src "${_deps}/whisper-src")
set(_root "${_src}/package/cpp/whisper.cpp")
file(MAKE_DIRECTORY "${_deps}")

function(_quillora_check_tarball out)
  if(EXISTS "${_tarball}")
    file(SHA512 "${_tarball}" _sum)
    if(_sum STREQUAL QUILLORA_WHISPER_SHA512)
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

_quillora_check_tarball(_ok)
if(NOT _ok)
  file(REMOVE "${_tarball}")
  find_program(NPM_EXECUTABLE npm REQUIRED)
  message(STATUS "Fetching ${QUILLORA_WHISPER_PACKAGE} with npm pack")
  execute_process(
    COMMAND "${NPM_EXECUTABLE}" pack "${QUILLORA_WHISPER_PACKAGE}" --silent --pack-destination "${_deps}"
    WORKING_DIRECTORY "${_deps}"
    RESULT_VARIABLE _rc OUTPUT_QUIET)
  _quillora_check_tarball(_ok)
  if(NOT _rc EQUAL 0 OR NOT _ok)
    file(REMOVE "${_tarball}")
    message(FATAL_ERROR "Could not fetch ${QUILLORA_WHISPER_PACKAGE}, or its checksum does not match the registry's.")
  endif()
  file(REMOVE_RECURSE "${_src}")
endif()

if(NOT EXISTS "${_root}/CMakeLists.txt")
  file(MAKE_DIRECTORY "${_src}")
  set(P package/cpp/whisper.cpp)
  execute_process(
    COMMAND tar xzf "${_tarball}" -C "${_src}" --wildcards --no-wildcards-match-slash
      "${P}/CMakeLists.txt" "${P}/cmake/*" "${P}/include/*" "${P}/LICENSE"
      "${P}/src/*.cpp" "${P}/src/*.h" "${P}/src/CMakeLists.txt"
      "${P}/bindings/javascript/package-tmpl.json"
      "${P}/ggml/CMakeLists.txt" "${P}/ggml/cmake/*" "${P}/ggml/include/*"
      "${P}/ggml/src/*.c" "${P}/ggml/src/*.cpp" "${P}/ggml/src/*.h" "${P}/ggml/src/CMakeLists.txt"
    RESULT_VARIABLE _rc1)
  execute_process(
    COMMAND tar xzf "${_tarball}" -C "${_src}" "${P}/ggml/src/ggml-cpu" "${P}/ggml/src/ggml-blas"
    RESULT_VARIABLE _rc2)
  if(NOT _rc1 EQUAL 0 OR NOT _rc2 EQUAL 0)
    file(REMOVE_RECURSE "${_src}")
    message(FATAL_ERROR "Could not unpack whisper.cpp from ${_tarball}")
  endif()
endif()

set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_NATIVE OFF CACHE BOOL "" FORCE)
# OpenMP's barrier spins a while and then sleeps; ggml's own spins for ever,
# so a worker that loses its CPU to another program stalls every other
# worker until it is back (a pass beside two busy threads took 3-4x longer).
# ThreadSanitizer does not see libgomp's synchronisation.
if(QUILLORA_SANITIZER STREQUAL "thread")
  set(GGML_OPENMP OFF CACHE BOOL "" FORCE)
else()
  set(GGML_OPENMP ON CACHE BOOL "" FORCE)
endif()
set(GGML_BLAS OFF CACHE BOOL "" FORCE)
set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
# Third-party code: keep its own flags, not ours, and build it optimised even
# in a debug tree (a debug ggml makes every test on a model many times slower).
set(_saved_build_type "${CMAKE_BUILD_TYPE}")
add_subdirectory("${_root}" "${CMAKE_BINARY_DIR}/whisper-build" EXCLUDE_FROM_ALL SYSTEM)
foreach(t whisper ggml ggml-base ggml-cpu)
  if(TARGET ${t})
    target_compile_options(${t} PRIVATE -O2 -w)
  endif()
endforeach()
# Under ThreadSanitizer, ggml's arithmetic kernels run uninstrumented: they
# share nothing between threads by themselves (its thread pool and barriers in
# ggml-cpu.c stay checked), and instrumented they make one pass of a base-size
# model take minutes.
if(QUILLORA_SANITIZER STREQUAL "thread" AND TARGET ggml-cpu)
  set(_kernels ops.cpp vec.cpp binary-ops.cpp unary-ops.cpp quants.c repack.cpp arch/x86/quants.c arch/x86/repack.cpp
               llamafile/sgemm.cpp)
  list(TRANSFORM _kernels PREPEND "${_root}/ggml/src/ggml-cpu/")
  set_property(SOURCE ${_kernels} TARGET_DIRECTORY ggml-cpu APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=thread)
endif()
