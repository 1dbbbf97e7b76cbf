# SPDX-License-Identifier: Apache-2.0
# Run by cmake --install (install(CODE) in packaging/CMakeLists.txt): writes
# one pkg-config file per library of ZP_PC_LIBRARIES from ZP_PC_TEMPLATE,
# with the prefix of this install, into ZP_PC_STAGE and installs it into
# ZP_PC_DIR. The supervision library's file requires the management
# library's, whose C layer its callers use as well.
set(ZP_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
cmake_path(NORMAL_PATH ZP_PC_PREFIX)
string(REGEX REPLACE "(.)/$" "\\1" ZP_PC_PREFIX "${ZP_PC_PREFIX}")
foreach(dir ZP_PC_LIBDIR ZP_PC_INCLUDEDIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_VALUE "${${dir}}")
  else()
    set(${dir}_VALUE "\${prefix}/${${dir}}")
  endif()
endforeach()
foreach(ZP_PC_LIBRARY IN LISTS ZP_PC_LIBRARIES)
  set(ZP_PC_REQUIRES "")
  if(NOT ZP_PC_LIBRARY STREQUAL "ZpProcessManagement")
    set(ZP_PC_REQUIRES "Requires: ZpProcessManagement = ${PROJECT_VERSION}")
  endif()
  configure_file("${ZP_PC_TEMPLATE}" "${ZP_PC_STAGE}/${ZP_PC_LIBRARY}.pc" @ONLY)
  file(INSTALL "${ZP_PC_STAGE}/${ZP_PC_LIBRARY}.pc" DESTINATION "${CMAKE_INSTALL_PREFIX}/${ZP_PC_DIR}")
endforeach()
