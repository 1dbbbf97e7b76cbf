# SPDX-License-Identifier: Apache-2.0
# Included by packaging/CMakeLists.txt: the Debian packages that
#   cpack --config <build>/CPackConfig.cmake
# makes from the install rules, one per component, split as Debian splits a
# library, under /usr:
#   libzp-process1       (runtime) the two shared objects
#   libzp-process-dev    (dev)     headers, CMake and pkg-config files, the
#                                  unversioned links to link against
#   libzp-process-java   (java)    the jars, their Maven repository entry and
#                                  the links that put the shared objects on
#                                  the Debian JDK's java.library.path
# each with its copyright file, its changelog and, where lintian warns about
# a choice made on purpose, its overrides (packaging/debian/*.lintian-overrides,
# which say why). Library dependencies (libc6, libstdc++6, ...) come from
# dpkg-shlibdeps; a Java runtime is suggested, the jar needs 17 or later.
set(ZP_DEB_SOURCE zp-process)
set(ZP_DEB_REVISION 1)
set(ZP_DEB_VERSION ${PROJECT_VERSION}-${ZP_DEB_REVISION})
set(zp_deb_components runtime dev)
set(zp_deb_runtime libzp-process${PROJECT_VERSION_MAJOR})
set(zp_deb_dev libzp-process-dev)
set(zp_deb_java libzp-process-java)
if(ZP_BUILD_JAVA)
  list(APPEND zp_deb_components java)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL ${zp_deb_components})
set(CPACK_PACKAGE_NAME ${ZP_DEB_SOURCE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZP_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZP_DEB_REVISION})
set(CPACK_DEBIAN_PACKAGE_SOURCE ${ZP_DEB_SOURCE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A shlibs file for the package with the shared objects (the only one that
# has any), which a version of this or a later upstream release satisfies.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# CPack indents each line after the synopsis by one space.
set(zp_deb_about
    "libZpProcessManagement launches programs with a chosen user, group, niceness,
umask, working directory, process group, standard descriptors and environment,
reports which preparation step failed and why, adopts running processes, and
pings, stops and waits for them; libZpProcessSupervision adds a new session,
resource limits and a pidfd of the child.")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${zp_deb_runtime})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
# libc's trigger updates the dynamic linker's cache; the maintainer scripts
# are given only so that CPack does not write ones that call ldconfig too.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/debian/triggers
    ${CMAKE_CURRENT_SOURCE_DIR}/debian/postinst ${CMAKE_CURRENT_SOURCE_DIR}/debian/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "launch and supervise processes on Linux - shared libraries
${zp_deb_about}
.
This package holds the shared libraries.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${zp_deb_dev})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_MULTIARCH same)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${zp_deb_runtime} (= ${ZP_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "launch and supervise processes on Linux - development files
${zp_deb_about}
.
This package holds the C headers (zp-process/), the CMake package
ZpProcessManagement and the pkg-config modules.")

set(CPACK_DEBIAN_JAVA_PACKAGE_NAME ${zp_deb_java})
set(CPACK_DEBIAN_JAVA_PACKAGE_SECTION java)
set(CPACK_DEBIAN_JAVA_PACKAGE_DEPENDS "${zp_deb_runtime} (= ${ZP_DEB_VERSION})")
set(CPACK_DEBIAN_JAVA_PACKAGE_SUGGESTS "default-jre-headless (>= 2:1.17) | java17-runtime-headless")
set(CPACK_DEBIAN_JAVA_DESCRIPTION "launch and supervise processes on Linux - Java library
${zp_deb_about}
.
This package holds zp-process.jar, the Java module
com.zor.kiv.sm.util.process (Java 17 or later) with its Javadoc and sources,
and its entry com.zor.kiv.sm:zp-process in /usr/share/maven-repo.")

# The copyright file and changelog of each package; installed only into the
# packages, not by a plain cmake --install.
set(zp_deb_dir ${CMAKE_CURRENT_BINARY_DIR}/debian)
configure_file(debian/copyright.in ${zp_deb_dir}/copyright @ONLY)
configure_file(debian/changelog.in ${zp_deb_dir}/changelog @ONLY)
execute_process(COMMAND gzip -9 -n -c ${zp_deb_dir}/changelog
                OUTPUT_FILE ${zp_deb_dir}/changelog.Debian.gz COMMAND_ERROR_IS_FATAL ANY)
foreach(component IN LISTS zp_deb_components)
  set(package ${zp_deb_${component}})
  install(FILES ${zp_deb_dir}/copyright ${zp_deb_dir}/changelog.Debian.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
          COMPONENT ${component} EXCLUDE_FROM_ALL)
  set(overrides ${CMAKE_CURRENT_SOURCE_DIR}/debian/${package}.lintian-overrides)
  if(EXISTS ${overrides})
    install(FILES ${overrides} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
            RENAME ${package} COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# The Debian JDK's java.library.path holds /usr/lib/<multiarch>/jni, where
# Java libraries put the JNI objects under the name the JVM loads.
if(ZP_BUILD_JAVA)
  set(zp_deb_jni ${zp_deb_dir}/jni)
  file(MAKE_DIRECTORY ${zp_deb_jni})
  foreach(lib IN LISTS zp_libraries)
    file(CREATE_LINK ../lib${lib}.so.${PROJECT_VERSION_MAJOR} ${zp_deb_jni}/lib${lib}.so SYMBOLIC)
    install(FILES ${zp_deb_jni}/lib${lib}.so DESTINATION ${CMAKE_INSTALL_LIBDIR}/jni
            COMPONENT java EXCLUDE_FROM_ALL)
  endforeach()
endif()
include(CPack)
