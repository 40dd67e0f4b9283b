# Install rules and the Debian package (`./run package`, CPack).
#
# Installed layout, under any prefix (/usr in the package):
#   bin/delvix-host                      the host; the explorer page is built into it
#   lib/delvix/libPluginDelvixSrv.so     the plug-in module ...
#   lib/delvix/libTamsa.so               ... and the platform libraries beside it: the store, and
#   lib/delvix/libWemloLogUtl.so         the log library the module opens by name at run time
#   lib/systemd/system/delvix.service    the service for `delvix-host serve`
#   share/doc/delvix/, share/man/man1/
# Every run path is relative to the file that carries it ($ORIGIN), so an unpacked or installed
# tree works wherever it lies. The host finds the module from its own folder (PluginHost), the
# module its libraries beside itself (its run path, and PlatformHelper's lookup by name).
# Tests, benchmarks and fuzz targets have no install rule, so they stay out.

set(DELVIX_PRIVATE_LIBDIR lib/delvix)

set_target_properties(delvix-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${DELVIX_PRIVATE_LIBDIR}")
set_target_properties(PluginDelvixSrv PROPERTIES INSTALL_RPATH "$ORIGIN")
# The two libraries need nothing of ours: installed, they carry no run path at all.
set_target_properties(Tamsa WemloLogUtl PROPERTIES INSTALL_RPATH "")

# Resolve every symbol at load (with the read-only relocations Debian's linker makes anyway), as
# Debian's own packages are linked.
foreach(shipped delvix-host PluginDelvixSrv Tamsa WemloLogUtl)
  target_link_options(${shipped} PRIVATE -Wl,-z,now)
endforeach()

install(TARGETS delvix-host RUNTIME DESTINATION bin)
install(TARGETS PluginDelvixSrv LIBRARY DESTINATION ${DELVIX_PRIVATE_LIBDIR})
install(TARGETS Tamsa WemloLogUtl LIBRARY DESTINATION ${DELVIX_PRIVATE_LIBDIR} NAMELINK_SKIP)

set(DELVIX_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
install(FILES ${DELVIX_PACKAGING_DIR}/delvix.service DESTINATION lib/systemd/system)

# Debian wants the changelog and the manual page compressed with gzip -9n (no name, no time), so
# that the package is the same from one build to the next.
find_program(DELVIX_GZIP gzip REQUIRED)
set(DELVIX_GZIPPED ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${DELVIX_GZIPPED})
foreach(pair "changelog;changelog.gz" "delvix-host.1;delvix-host.1.gz")
  list(GET pair 0 from)
  list(GET pair 1 to)
  execute_process(COMMAND ${DELVIX_GZIP} -9nc ${DELVIX_PACKAGING_DIR}/${from}
    OUTPUT_FILE ${DELVIX_GZIPPED}/${to} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DELVIX_PACKAGING_DIR}/${from})
endforeach()
install(FILES ${DELVIX_PACKAGING_DIR}/copyright ${DELVIX_GZIPPED}/changelog.gz DESTINATION share/doc/delvix)
install(FILES ${DELVIX_GZIPPED}/delvix-host.1.gz DESTINATION share/man/man1)

# ---- the package ---------------------------------------------------------------------------------
# `cpack` installs from the tree as built. Without this, its install step would first build every
# target (tests and benchmarks too), also when the package test runs it in the middle of the suite.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME delvix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "PluginDelvixSrv maintainers <maintainers@users.noreply.c-seed-45a749e5.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "object-metadata search plug-in with its platform and host")
# The extended description; CPack puts the summary above it and indents it for the control file.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The server-side plug-in that searches the object metadata cameras produce
(people and vehicles, plates, loitering and line-crossing rules), finds a
person again across cameras and keeps investigation cases, with the platform
libraries it loads and delvix-host, the host that runs it on a simulated site.
The service delvix runs `delvix-host serve`: the HTTP API and the explorer page
on 127.0.0.1:8765. It is not enabled on install.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)
# What the binaries link is found by dpkg-shlibdeps; our own libraries are in the package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${DELVIX_PRIVATE_LIBDIR})
# What no binary links and so no tool can find: Qt's SQLite driver, a plug-in Qt opens when the
# case vault is first used, and adduser, which the maintainer scripts call.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libqt6sql6-sqlite")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${DELVIX_PACKAGING_DIR}/postinst ${DELVIX_PACKAGING_DIR}/prerm ${DELVIX_PACKAGING_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The package as a user gets it, in the plain build only (a sanitizer build is not what ships).
if(NOT DELVIX_SANITIZE)
  add_test(NAME package COMMAND ${CMAKE_SOURCE_DIR}/tests/packaging/package_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
  set_tests_properties(package PROPERTIES TIMEOUT 300)
endif()
