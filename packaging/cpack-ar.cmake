# Run by cpack on the packed .deb (CPACK_POST_BUILD_SCRIPTS). cpack's ar
# writer gives each member (debian-binary, control.tar.gz, data.tar.gz) the
# mode of the file it packed, which the builder's umask chose. Rewritten with
# GNU ar in its deterministic mode, each member is mode 0644, owner 0:0 and
# stamped 0, in the same order: the same bytes whoever builds it.
find_program(QIR_AR NAMES ar REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(work "${deb}.members")
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}")
  execute_process(COMMAND "${QIR_AR}" t "${deb}" OUTPUT_VARIABLE members COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX REPLACE "\n$" "" members "${members}")
  string(REPLACE "\n" ";" members "${members}")
  execute_process(COMMAND "${QIR_AR}" x "${deb}" WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${deb}")
  execute_process(COMMAND "${QIR_AR}" rcD "${deb}" ${members} WORKING_DIRECTORY "${work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${work}")
endforeach()
