# Turns config/app.json (or the test configuration given with
# -DQUILLORA_TEST_CONFIG=path) into a generated source with one straight-line
# constructor. Nothing reads a configuration file at run time.
set(QUILLORA_CONFIG_FILE "${CMAKE_SOURCE_DIR}/config/app.json")
if(QUILLORA_TEST_CONFIG)
  set(QUILLORA_CONFIG_FILE "${QUILLORA_TEST_CONFIG}")
endif()
# Lets a test build a second copy at another version (the update tests).
set(QUILLORA_VERSION_OVERRIDE "" CACHE STRING "Version to build instead of the configured one")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUILLORA_CONFIG_FILE}")
file(READ "${QUILLORA_CONFIG_FILE}" _cfg)

function(_cfg_get out)
  string(JSON _v ERROR_VARIABLE _err GET "${_cfg}" ${ARGN})
  if(_err)
    message(FATAL_ERROR "${QUILLORA_CONFIG_FILE}: ${_err}")
  endif()
  set(${out} "${_v}" PARENT_SCOPE)
endfunction()

# C++ raw string literal of a configuration text.
function(_cfg_text out)
  _cfg_get(_v ${ARGN})
  set(${out} "R\"cfg(${_v})cfg\"" PARENT_SCOPE)
endfunction()

function(_cfg_bool out)
  _cfg_get(_v ${ARGN})
  if(_v)
    set(${out} "true" PARENT_SCOPE)
  else()
    set(${out} "false" PARENT_SCOPE)
  endif()
endfunction()

include("${CMAKE_CURRENT_LIST_DIR}/version_check.cmake")
_cfg_get(_version version)
quillora_check_version("${_version}" "${QUILLORA_CONFIG_FILE}")
if(QUILLORA_VERSION_OVERRIDE)
  quillora_check_version("${QUILLORA_VERSION_OVERRIDE}" "QUILLORA_VERSION_OVERRIDE")
endif()

foreach(k product_name version identifier description package_name dev_url backend_url
          backend_publishable_key models_url updater_endpoint updater_pubkey)
  _cfg_text(CFG_${k} ${k})
endforeach()
if(QUILLORA_VERSION_OVERRIDE)
  set(CFG_version "R\"cfg(${QUILLORA_VERSION_OVERRIDE})cfg\"")
endif()

set(CFG_WINDOWS "")
string(JSON _nwin LENGTH "${_cfg}" windows)
math(EXPR _last "${_nwin} - 1")
foreach(i RANGE ${_last})
  foreach(k label page title)
    _cfg_text(_w_${k} windows ${i} ${k})
  endforeach()
  foreach(k width height min_width min_height x y)
    _cfg_get(_w_${k} windows ${i} ${k})
  endforeach()
  foreach(k centered visible focus focusable resizable decorations transparent shadow always_on_top
            all_workspaces skip_taskbar)
    _cfg_bool(_w_${k} windows ${i} ${k})
  endforeach()
  string(APPEND CFG_WINDOWS "    {
      w.label = ${_w_label}; w.page = ${_w_page}; w.title = ${_w_title};
      w.width = ${_w_width}; w.height = ${_w_height}; w.min_width = ${_w_min_width}; w.min_height = ${_w_min_height};
      w.x = ${_w_x}; w.y = ${_w_y};
      w.centered = ${_w_centered}; w.visible = ${_w_visible}; w.focus = ${_w_focus}; w.focusable = ${_w_focusable};
      w.resizable = ${_w_resizable}; w.decorations = ${_w_decorations}; w.transparent = ${_w_transparent};
      w.shadow = ${_w_shadow}; w.always_on_top = ${_w_always_on_top}; w.all_workspaces = ${_w_all_workspaces};
      w.skip_taskbar = ${_w_skip_taskbar};
      c.windows.push_back(w);
    }
")
endforeach()

option(QUILLORA_DEV_SERVER "Load the pages from the front-end development server" OFF)
if(QUILLORA_DEV_SERVER)
  set(CFG_dev_build "true")
else()
  set(CFG_dev_build "false")
endif()
configure_file("${CMAKE_SOURCE_DIR}/cmake/app_config.cpp.in" "${CMAKE_BINARY_DIR}/generated/app_config.cpp" @ONLY)
