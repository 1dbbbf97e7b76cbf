# SPDX-License-Identifier: Apache-2.0
# Included by packaging/CMakeLists.txt after the jars' install rules: the jar,
# its sources and Javadoc jars and the POM as an entry of a Maven repository,
#   <datadir>/maven-repo/com/zor/kiv/sm/zp-process/<version>/zp-process-<version>{.pom,.jar,-sources.jar,-javadoc.jar}
# as Debian's Java packages lay theirs out under /usr/share/maven-repo: the
# jars are relative links to the ones in <datadir>/java, so each is there once.
# scripts/install_m2.sh copies the entry into a user's local repository.
set(ZP_MAVEN_GROUP com.zor.kiv.sm)
set(ZP_MAVEN_ARTIFACT zp-process)
set(ZP_JAVA_MODULE com.zor.kiv.sm.util.process)
get_target_property(ZP_NATIVE_PLATFORM zp_process_jar NATIVE_PLATFORM)

string(REPLACE . / zp_maven_group_dir ${ZP_MAVEN_GROUP})
set(zp_maven_dir
    ${CMAKE_INSTALL_DATAROOTDIR}/maven-repo/${zp_maven_group_dir}/${ZP_MAVEN_ARTIFACT}/${PROJECT_VERSION})
set(zp_maven_base ${ZP_MAVEN_ARTIFACT}-${PROJECT_VERSION})
set(zp_pom ${CMAKE_CURRENT_BINARY_DIR}/${zp_maven_base}.pom)
configure_file(zp-process.pom.in ${zp_pom} @ONLY)
install(FILES ${zp_pom} DESTINATION ${zp_maven_dir} COMPONENT java)

file(RELATIVE_PATH zp_maven_to_java /zp/${zp_maven_dir} /zp/${zp_java_dir})
set(zp_maven_links ${CMAKE_CURRENT_BINARY_DIR}/maven-links)
file(MAKE_DIRECTORY ${zp_maven_links})
foreach(suffix "" -sources -javadoc)
  file(CREATE_LINK ${zp_maven_to_java}/${zp_jar_base}${suffix}.jar
       ${zp_maven_links}/${zp_maven_base}${suffix}.jar SYMBOLIC)
  install(FILES ${zp_maven_links}/${zp_maven_base}${suffix}.jar DESTINATION ${zp_maven_dir}
          COMPONENT java)
endforeach()
