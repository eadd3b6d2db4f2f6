# Run by cpack on the staged files of a cross build (CPACK_PRE_BUILD_SCRIPTS):
# derives Depends from the binaries with dpkg-shlibdeps, as the native build
# does, reading the target's libraries from the cross root. Debian's cross
# libraries (libc6-arm64-cross, ...) describe themselves by the target's
# package names, some with an architecture qualifier (libc6:arm64) and some
# under their own cross name (libgcc-s1-arm64-cross); on the target those are
# plain libc6, libgcc-s1, ..., which is what the package must name.
set(arch "${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}")
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB executables RELATIVE "${stage}" "${stage}${CPACK_PACKAGING_INSTALL_PREFIX}/bin/*")
# dpkg-shlibdeps wants to be run from a source tree (debian/control).
file(MAKE_DIRECTORY "${stage}/debian")
file(TOUCH "${stage}/debian/control")
set(ENV{DEB_HOST_ARCH} "${arch}")
execute_process(
  COMMAND dpkg-shlibdeps -O "-l${CPACK_QIR_CROSS_ROOT}/lib" ${executables}
  WORKING_DIRECTORY "${stage}"
  OUTPUT_VARIABLE shlibdeps OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE "${stage}/debian")
string(REGEX REPLACE "^shlibs:Depends=" "" depends "${shlibdeps}")
string(REPLACE ":${arch}" "" depends "${depends}")
string(REPLACE "-${arch}-cross" "" depends "${depends}")
if(NOT depends MATCHES "libc6")
  message(FATAL_ERROR "qir-agent: no Depends derived for ${arch} (dpkg-shlibdeps said: ${shlibdeps})")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${depends}")
