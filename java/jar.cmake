# SPDX-License-Identifier: Apache-2.0
# Included by java/CMakeLists.txt after the classes are compiled into
# zp_process_classes: zp-process.jar (target zp_process_jar), the classes with
# the version in their manifest and module descriptor and the shared objects
# of ZP_JAR_NATIVE_TARGETS under native/<os>-<arch>/, where the loader looks
# for them; and its Javadoc and sources jars. Each of the three carries the
# licence as META-INF/LICENSE, where Java tools and users look for it.

list(APPEND ZP_JAR_NATIVE_TARGETS ZpProcessManagement)
if(TARGET ZpProcessSupervision)
  list(APPEND ZP_JAR_NATIVE_TARGETS ZpProcessSupervision)
endif()
string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" zp_jar_platform)
set(zp_jar_stage ${CMAKE_CURRENT_BINARY_DIR}/jar-stage)
set(zp_jar_native_dir ${zp_jar_stage}/native/${zp_jar_platform})
get_target_property(zp_classes_jar zp_process_classes JAR_FILE)
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/manifest.txt.in ${CMAKE_CURRENT_BINARY_DIR}/manifest.txt
               @ONLY)
set(zp_licence ${PROJECT_SOURCE_DIR}/LICENSE)
set(zp_licence_dir ${CMAKE_CURRENT_BINARY_DIR}/licence)
configure_file(${zp_licence} ${zp_licence_dir}/META-INF/LICENSE COPYONLY)

# Each library goes in under the name the loader maps the library's name to
# (libX.so), not its versioned file name, and without its debug information.
set(zp_copy_natives)
set(zp_native_files)
foreach(lib IN LISTS ZP_JAR_NATIVE_TARGETS)
  set(zp_jar_native ${zp_jar_native_dir}/$<TARGET_LINKER_FILE_NAME:${lib}>)
  if(CMAKE_STRIP)
    list(APPEND zp_copy_natives COMMAND ${CMAKE_STRIP} --strip-debug -o ${zp_jar_native}
         $<TARGET_FILE:${lib}>)
  else()
    list(APPEND zp_copy_natives COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${lib}>
         ${zp_jar_native})
  endif()
  list(APPEND zp_native_files $<TARGET_FILE:${lib}>)
endforeach()

set(zp_jar ${CMAKE_CURRENT_BINARY_DIR}/zp-process.jar)
add_custom_command(OUTPUT ${zp_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zp_jar_stage}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${zp_jar_native_dir}
  ${zp_copy_natives}
  COMMAND ${CMAKE_COMMAND} -E copy ${zp_classes_jar} ${zp_jar}.tmp
  COMMAND ${Java_JAR_EXECUTABLE} --update --file ${zp_jar}.tmp
          --manifest ${CMAKE_CURRENT_BINARY_DIR}/manifest.txt
          --module-version ${PROJECT_VERSION} -C ${zp_jar_stage} native -C ${zp_licence_dir} META-INF
  COMMAND ${CMAKE_COMMAND} -E rename ${zp_jar}.tmp ${zp_jar}
  DEPENDS zp_process_classes ${zp_classes_jar} ${zp_native_files}
          ${CMAKE_CURRENT_BINARY_DIR}/manifest.txt ${zp_licence}
  COMMENT "Creating Java archive zp-process.jar with its native libraries"
  VERBATIM)
add_custom_target(zp_process_jar ALL DEPENDS ${zp_jar})
set_target_properties(zp_process_jar PROPERTIES JAR_FILE ${zp_jar} NATIVE_PLATFORM ${zp_jar_platform})

# The Javadoc and sources jars that go beside it when installed.
set(zp_javadoc_dir ${CMAKE_CURRENT_BINARY_DIR}/javadoc)
set(zp_javadoc_jar ${CMAKE_CURRENT_BINARY_DIR}/zp-process-javadoc.jar)
set(zp_sources_jar ${CMAKE_CURRENT_BINARY_DIR}/zp-process-sources.jar)
list(TRANSFORM ZP_JAVA_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE zp_java_paths)
# Built as the module, so that the packages it does not export (internal) stay out;
# doclint's warnings fail the build with ZP_WERROR.
set(zp_javadoc_flags)
if(ZP_WERROR)
  set(zp_javadoc_flags -Werror)
endif()
add_custom_command(OUTPUT ${zp_javadoc_jar}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${zp_javadoc_dir}
  COMMAND ${Java_JAVADOC_EXECUTABLE} -quiet --release 17 -encoding UTF-8 -Xdoclint:all
          ${zp_javadoc_flags} -d ${zp_javadoc_dir}
          -doctitle "ZpProcessManagement ${PROJECT_VERSION}" -windowtitle "ZpProcessManagement"
          -overview ${CMAKE_CURRENT_SOURCE_DIR}/overview.html
          --module-source-path com.zor.kiv.sm.util.process=${CMAKE_CURRENT_SOURCE_DIR}/src
          --module com.zor.kiv.sm.util.process
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${zp_javadoc_jar} -C ${zp_javadoc_dir} .
          -C ${zp_licence_dir} META-INF
  DEPENDS ${zp_java_paths} ${CMAKE_CURRENT_SOURCE_DIR}/overview.html ${zp_licence}
  COMMENT "Creating zp-process-javadoc.jar"
  VERBATIM)
add_custom_command(OUTPUT ${zp_sources_jar}
  COMMAND ${Java_JAR_EXECUTABLE} --create --file ${zp_sources_jar}
          -C ${CMAKE_CURRENT_SOURCE_DIR}/src . -C ${zp_licence_dir} META-INF
  DEPENDS ${zp_java_paths} ${zp_licence}
  COMMENT "Creating zp-process-sources.jar"
  VERBATIM)
add_custom_target(zp_process_doc_jars ALL DEPENDS ${zp_javadoc_jar} ${zp_sources_jar})
