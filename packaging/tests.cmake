# SPDX-License-Identifier: Apache-2.0
# Included by packaging/CMakeLists.txt: the tests of what gets installed.
if(ZP_BUILD_JAVA)
  # cmake --install into a temporary prefix; a C and a Java program built
  # against that tree alone.
  add_test(NAME install_tree
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${PROJECT_BINARY_DIR} check_installed.sh
            ${PROJECT_SOURCE_DIR}/examples/installed ${ZP_JDK_HOME} ${ZP_JDK25})
  set_tests_properties(install_tree PROPERTIES LABELS packaging TIMEOUT 300)
  # The same prefix's Maven repository entry, through scripts/install_m2.sh,
  # serves a Maven project offline.
  add_test(NAME maven_project
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_install.sh ${PROJECT_BINARY_DIR} check_maven.sh
            ${PROJECT_SOURCE_DIR}/examples/installed ${ZP_JDK_HOME} ${ZP_JDK25})
  set_tests_properties(maven_project PROPERTIES LABELS packaging TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

if(ZP_BUILD_JAVA)
  # The Debian packages: installed with apt-get, used, purged. Root only.
  add_test(NAME debian_package
    COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_deb.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_SOURCE_DIR}/examples/installed ${ZP_JDK_HOME} ${ZP_JDK25})
  set_tests_properties(debian_package PROPERTIES LABELS packaging TIMEOUT 900 SKIP_RETURN_CODE 77)
endif()

# The Debian packages pass lintian.
add_test(NAME debian_lintian COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/test_lintian.sh ${PROJECT_BINARY_DIR})
set_tests_properties(debian_lintian PROPERTIES LABELS packaging TIMEOUT 600 SKIP_RETURN_CODE 77)

# The README's examples are the files the tests above build.
add_test(NAME readme_examples
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_readme.sh ${PROJECT_SOURCE_DIR}/README.md
          ${PROJECT_SOURCE_DIR}/examples/installed/hello.c
          ${PROJECT_SOURCE_DIR}/examples/installed/hello/Hello.java
          ${PROJECT_SOURCE_DIR}/examples/installed/CMakeLists.txt)
set_tests_properties(readme_examples PROPERTIES LABELS packaging)

# Every source file names its licence in its header (scripts/add_spdx.sh adds
# the line to new files).
add_test(NAME source_licence COMMAND ${PROJECT_SOURCE_DIR}/scripts/check_spdx.sh ${PROJECT_SOURCE_DIR})
set_tests_properties(source_licence PROPERTIES LABELS packaging)
