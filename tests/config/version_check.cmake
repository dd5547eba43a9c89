# Runs the build's configuration step (cmake/app_config.cmake, in script
# mode) on copies of CONFIG whose version is each case
# below: semantic versions pass, anything else stops it with a message that
# names the version.
#   cmake -DSOURCE_DIR=... -DCONFIG=... -DWORK_DIR=... -P version_check.cmake
file(READ "${CONFIG}" _base)
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

set(_good 0.2.4 10.20.30 0.0.0 1.0.0-alpha 1.0.0-alpha.1 1.0.0-0.3.7 1.0.0-x.7.z.92 1.0.0-x-y-z.--
          1.0.0+20130313144700 1.0.0-beta+exp.sha.5114f85 1.0.0+21AF26D3----117B344092BD)
set(_bad 0.2 1 1.2.3.4 01.2.3 1.02.3 1.2.03 v1.2.3 " 1.2.3" "1.2.3 " 1.2.3- 1.2.3-01 1.2.3-alpha..1
         1.2.3+ 1.2.3+build..1 1.2.3-beta! "1.2.3-ä" -1.2.3 1.2.-3 "")

set(_failures "")
set(_n 0)
function(_run version override expect_ok)
  math(EXPR _i "${_n} + 1")
  set(_n ${_i} PARENT_SCOPE)
  set(_config "${_base}")
  if(NOT override)
    string(JSON _config SET "${_config}" version "\"${version}\"")
  endif()
  file(WRITE "${WORK_DIR}/config-${_i}.json" "${_config}")
  # In script mode the source and binary folders are the working folder: a
  # folder of the case's own, with the template the step fills in.
  set(_case "${WORK_DIR}/case-${_i}")
  file(COPY "${SOURCE_DIR}/cmake/app_config.cpp.in" DESTINATION "${_case}/cmake")
  set(_args -DQUILLORA_TEST_CONFIG=${WORK_DIR}/config-${_i}.json)
  if(override)
    list(APPEND _args "-DQUILLORA_VERSION_OVERRIDE=${version}")
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" ${_args} -P "${SOURCE_DIR}/cmake/app_config.cmake"
                  WORKING_DIRECTORY "${_case}" RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
  string(REGEX REPLACE "[ \n]+" " " _said "${_out}${_err}")
  set(_where "config-${_i}.json")
  if(override)
    set(_where "QUILLORA_VERSION_OVERRIDE")
  endif()
  if(expect_ok)
    if(NOT _rc EQUAL 0)
      set(_failures "${_failures}\n  \"${version}\" was refused: ${_said}" PARENT_SCOPE)
    endif()
  elseif(_rc EQUAL 0)
    set(_failures "${_failures}\n  \"${version}\" was accepted" PARENT_SCOPE)
  elseif(NOT _said MATCHES "${_where}: the version \"" OR NOT _said MATCHES "is not a semantic version")
    set(_failures "${_failures}\n  \"${version}\" failed without saying why: ${_said}" PARENT_SCOPE)
  endif()
endfunction()

foreach(v IN LISTS _good)
  _run("${v}" FALSE TRUE)
endforeach()
foreach(v IN LISTS _bad)
  _run("${v}" FALSE FALSE)
endforeach()
# An empty list element is dropped by foreach: the empty version on its own.
_run("" FALSE FALSE)
# A version given on the command line for a test build is held to the same.
_run("0.3.0-rc.1" TRUE TRUE)
_run("0.3" TRUE FALSE)

if(_failures)
  message(FATAL_ERROR "version check:${_failures}")
endif()
message(STATUS "version check: ${_n} cases")
