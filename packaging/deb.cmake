# Included by packaging/CMakeLists.txt: the Debian package that
#   cpack --config <build>/CPackConfig.cmake
# makes from the install rules: library, headers, CMake and pkg-config files
# and the jars, under /usr. Its library dependencies (libc6, libstdc++6, ...)
# come from dpkg-shlibdeps; a Java runtime is suggested, the jar needs 17 or
# later.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zp-process-management)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZP_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "launch, adopt, observe, stop and wait for processes from the JVM and C")
set(CPACK_PACKAGE_DESCRIPTION
    "libZpProcessManagement launches programs with a chosen user, group, niceness, umask,
working directory, process group, standard descriptors and environment, reports
which preparation step failed and why, adopts running processes, and pings,
stops and waits for them. It serves Java (zp-process.jar, a named module that
also carries the library) and C (process/unix_process.h, CMake and pkg-config).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
include(CPack)
