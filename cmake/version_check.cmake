# quillora_check_version(<text> <where>): stops the configure with a message
# naming <where> unless <text> is a semantic version: major.minor.patch
# (numbers without leading zeros), then optionally "-" and a pre-release of
# dot-separated identifiers (numeric ones without leading zeros), then
# optionally "+" and build identifiers. The updater and the install record
# compare these numbers, so a version they cannot read must not ship.
function(quillora_check_version text where)
  set(_num "(0|[1-9][0-9]*)")
  set(_pre_id "(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)")
  set(_build_id "[0-9A-Za-z-]+")
  set(_re "^${_num}\\.${_num}\\.${_num}(-${_pre_id}(\\.${_pre_id})*)?(\\+${_build_id}(\\.${_build_id})*)?$")
  if(NOT text MATCHES "${_re}")
    message(FATAL_ERROR
      "${where}: the version \"${text}\" is not a semantic version. Write it as MAJOR.MINOR.PATCH "
      "(numbers without leading zeros, e.g. 1.4.0), optionally followed by a pre-release such as "
      "-beta.2 and build data such as +build.7.")
  endif()
endfunction()
