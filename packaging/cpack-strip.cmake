# Run by cpack on the staged files (CPACK_PRE_BUILD_SCRIPTS): strips the
# executables the way dh_strip does, dropping the .comment and .note sections
# that plain strip keeps. The build's strip (CMAKE_STRIP) knows the target's
# architecture.
set(QIR_STRIP "${CPACK_QIR_STRIP}")
if(NOT QIR_STRIP)
  find_program(QIR_STRIP strip REQUIRED)
endif()
file(GLOB executables "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
if(NOT executables)
  message(FATAL_ERROR "qir-agent: nothing to strip in ${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/bin")
endif()
foreach(executable IN LISTS executables)
  execute_process(
    COMMAND "${QIR_STRIP}" --remove-section=.comment --remove-section=.note "${executable}"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
