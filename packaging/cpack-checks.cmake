# Read by cpack before it packs (CPACK_PROJECT_CONFIG_FILE).
if(CPACK_GENERATOR STREQUAL "DEB")
  # The archive writer stamps every member with SOURCE_DATE_EPOCH when set.
  if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
    set(ENV{SOURCE_DATE_EPOCH} "${CPACK_QIR_SOURCE_DATE_EPOCH}")
  endif()
  if(NOT CPACK_QIR_INSTALL_PREFIX STREQUAL CPACK_PACKAGING_INSTALL_PREFIX)
    # The unit's ExecStart was configured for CMAKE_INSTALL_PREFIX.
    message(FATAL_ERROR "qir-agent: configure with -DCMAKE_INSTALL_PREFIX=${CPACK_PACKAGING_INSTALL_PREFIX} to build the .deb (now ${CPACK_QIR_INSTALL_PREFIX})")
  endif()
  if(NOT CPACK_PACKAGE_VERSION MATCHES "^[0-9][A-Za-z0-9.+~]*$")
    message(FATAL_ERROR "qir-agent: QIR_AGENT_VERSION '${CPACK_PACKAGE_VERSION}' is not a Debian upstream version (a digit, then letters, digits, . + ~)")
  endif()
endif()
