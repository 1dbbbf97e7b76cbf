# SPDX-License-Identifier: Apache-2.0
# Included by java/glue.cmake when ZP_BUILD_BENCH is on: the Java benchmark
# (GlueBench) and its own JNI library of posix_spawn + waitpid. bench/glue/run.sh
# runs the benchmark; CTest runs only its smoke mode, a check that every case
# runs, never a timing.

add_library(ZpGlueBenchNative SHARED ${CMAKE_CURRENT_LIST_DIR}/posix_spawn_bench.cpp)
target_include_directories(ZpGlueBenchNative PRIVATE ${ZP_JNI_INCLUDE_DIRS})
target_link_libraries(ZpGlueBenchNative PRIVATE ZpProcessManagement)
target_include_directories(ZpGlueBenchNative PRIVATE ${PROJECT_SOURCE_DIR}/process)

set(CMAKE_JAVA_COMPILE_FLAGS ${ZP_JAVAC_FLAGS})
add_jar(zp_glue_bench_jar
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/GlueBench.java ${CMAKE_CURRENT_LIST_DIR}/PosixSpawn.java
  INCLUDE_JARS zp_process_jar
  OUTPUT_NAME zp-glue-bench)
get_target_property(ZP_GLUE_BENCH_JAR zp_glue_bench_jar JAR_FILE)
add_dependencies(zp_glue_bench_jar ZpProcessManagement ZpGlueBenchNative)

set(zp_glue_bench_library_path
    "$<TARGET_FILE_DIR:ZpProcessManagement>:$<TARGET_FILE_DIR:ZpGlueBenchNative>")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/glue/classpath
  CONTENT "JAVA='${Java_JAVA_EXECUTABLE}'
JAVA_OPTIONS='--enable-native-access=ALL-UNNAMED'
LIBRARY_PATH='${zp_glue_bench_library_path}'
CLASS_PATH='${ZP_PROCESS_JAR}:${ZP_GLUE_BENCH_JAR}'
")

add_test(NAME java_glue_bench_smoke
  COMMAND ${Java_JAVA_EXECUTABLE} -Xcheck:jni --enable-native-access=ALL-UNNAMED
          -Djava.library.path=${zp_glue_bench_library_path}
          -cp ${ZP_PROCESS_JAR}:${ZP_GLUE_BENCH_JAR} GlueBench --smoke
          --csv ${PROJECT_BINARY_DIR}/bench/glue/smoke.csv)
set_tests_properties(java_glue_bench_smoke PROPERTIES LABELS "java;bench" TIMEOUT 60
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR")
