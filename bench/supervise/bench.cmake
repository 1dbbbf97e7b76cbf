# SPDX-License-Identifier: Apache-2.0
# Included by java/glue.cmake after bench/glue/bench.cmake: the supervision
# benchmark, which reuses the Java benchmark's PosixSpawn (posix_spawn from the
# same JVM). bench/supervise/run.sh runs it; CTest runs a small smoke round.
set(CMAKE_JAVA_COMPILE_FLAGS ${ZP_JAVAC_FLAGS})
add_jar(zp_supervise_bench_jar
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/SuperviseBench.java ${CMAKE_CURRENT_LIST_DIR}/GrowthBench.java
          ${CMAKE_CURRENT_LIST_DIR}/CgroupBench.java ${CMAKE_CURRENT_LIST_DIR}/TreeStopsBench.java
  INCLUDE_JARS zp_process_jar zp_glue_bench_jar
  OUTPUT_NAME zp-supervise-bench)
get_target_property(ZP_SUPERVISE_BENCH_JAR zp_supervise_bench_jar JAR_FILE)
add_dependencies(zp_supervise_bench_jar ZpProcessManagement ZpProcessSupervision ZpGlueBenchNative)

# The benchmarks' statically linked sleeper, where the C library offers static
# linking.
include(CheckCSourceCompiles)
set(CMAKE_REQUIRED_LINK_OPTIONS -static)
check_c_source_compiles("int main(void) { return 0; }" ZP_CAN_LINK_STATIC)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(ZP_CAN_LINK_STATIC)
  add_executable(zp_static_pause ${CMAKE_CURRENT_LIST_DIR}/static_pause.c)
  target_link_options(zp_static_pause PRIVATE -static)
  set_target_properties(zp_static_pause PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench/supervise)
  add_dependencies(zp_supervise_bench_jar zp_static_pause)
endif()

set(zp_supervise_bench_java ${Java_JAVA_EXECUTABLE} --enable-native-access=ALL-UNNAMED
    -Djava.library.path=${zp_glue_bench_library_path}
    -cp ${ZP_PROCESS_JAR}:${ZP_GLUE_BENCH_JAR}:${ZP_SUPERVISE_BENCH_JAR})
set(zp_supervise_bench_command ${zp_supervise_bench_java} SuperviseBench)
list(JOIN zp_supervise_bench_command " " zp_supervise_bench_line)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/supervise/command
  CONTENT "${zp_supervise_bench_line}\n")
set(zp_cgroup_bench_command ${zp_supervise_bench_java} CgroupBench)
list(JOIN zp_cgroup_bench_command " " zp_cgroup_bench_line)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/supervise/cgroup-command
  CONTENT "${zp_cgroup_bench_line}\n")
set(zp_tree_stops_bench_command ${zp_supervise_bench_java} TreeStopsBench)
list(JOIN zp_tree_stops_bench_command " " zp_tree_stops_bench_line)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/supervise/tree-stops-command
  CONTENT "${zp_tree_stops_bench_line}\n")
set(zp_growth_bench_command ${zp_supervise_bench_java} GrowthBench)
list(JOIN zp_growth_bench_command " " zp_growth_bench_line)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/bench/supervise/growth-command
  CONTENT "${zp_growth_bench_line}\n")

add_test(NAME java_supervise_bench_smoke
  COMMAND ${zp_supervise_bench_command} --children 50 --pb-children 50 --launches 50
          --adopt-rounds 2)
set_tests_properties(java_supervise_bench_smoke PROPERTIES LABELS "java;bench" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR|Exception")

add_test(NAME java_supervise_held_smoke
  COMMAND ${zp_supervise_bench_command} --children 20 --pb-children 20
          --held-csv ${PROJECT_BINARY_DIR}/bench/supervise/held-smoke.csv)
set_tests_properties(java_supervise_held_smoke PROPERTIES LABELS "java;bench" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR|Exception")

add_test(NAME java_growth_bench_smoke
  COMMAND ${zp_growth_bench_command} --max 40 --step 20 --launches 12 --threads 1,4
          --csv ${PROJECT_BINARY_DIR}/bench/supervise/growth-smoke.csv)
set_tests_properties(java_growth_bench_smoke PROPERTIES LABELS "java;bench" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR|Exception")

add_test(NAME java_cgroup_bench_smoke
  COMMAND ${zp_cgroup_bench_command} --launches 20 --tree 20 --rounds 1)
set_tests_properties(java_cgroup_bench_smoke PROPERTIES LABELS "java;bench" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR|Exception")

add_test(NAME java_tree_stops_bench_smoke
  COMMAND ${zp_tree_stops_bench_command} --stops 20 --grace-ms 200 --rounds 1)
set_tests_properties(java_tree_stops_bench_smoke PROPERTIES LABELS "java;bench" TIMEOUT 120
  FAIL_REGULAR_EXPRESSION "WARNING|FATAL ERROR|Exception")
