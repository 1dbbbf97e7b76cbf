# SPDX-License-Identifier: Apache-2.0
# Included by java/CMakeLists.txt: the Java tests of the natives of
# UnixProcessGlue, the Java example program and the Java benchmark.

set(ZP_GLUE_TEST_DIR test/com/zor/kiv/sm/util/process)

zp_add_junit_test(NAME java_glue
  SOURCES
    ${ZP_GLUE_TEST_DIR}/GlueTestSupport.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueTest.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueConcurrencyTest.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueHostileInputTest.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueJvmSettingsTest.java
  JVM_ARGS -Dzp.probe=$<TARGET_FILE:zp_probe>
  DEPENDS zp_probe)

# A JVM of its own whose thread count and malloc use stay put, so that a
# thread or memory the library kept would show: one GC thread, and no JIT,
# whose compiler threads come and go and whose arenas come from malloc at
# moments that depend on how busy the machine is.
zp_add_junit_test(NAME java_glue_resources
  SOURCES
    ${ZP_GLUE_TEST_DIR}/GlueTestSupport.java
    ${ZP_GLUE_TEST_DIR}/JniTestSupport.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueResourceTest.java
  NATIVE_DIRS $<TARGET_FILE_DIR:ZpJniTestSupport>
  JVM_ARGS -XX:+UseSerialGC -Xint
  DEPENDS ZpJniTestSupport)

# Load: 16 threads launching while others observe the same handles, in a JVM
# of its own whose thread and descriptor counts are its own, and whose heap is
# resident from the start, so that resident memory shows the native side.
# Without the JIT, as java_glue_resources.
set(ZP_STRESS_HANDLES 2000 CACHE STRING "Handles each launching thread of the load tests makes")
zp_add_junit_test(NAME java_glue_load
  SOURCES
    ${ZP_GLUE_TEST_DIR}/GlueTestSupport.java
    ${ZP_GLUE_TEST_DIR}/JniTestSupport.java
    ${ZP_GLUE_TEST_DIR}/UnixProcessGlueLoadTest.java
  NATIVE_DIRS $<TARGET_FILE_DIR:ZpJniTestSupport>
  JVM_ARGS -Dzp.probe=$<TARGET_FILE:zp_probe> -Dzp.stress.handles=${ZP_STRESS_HANDLES}
           -XX:+UseSerialGC -Xint -Xms128m -Xmx128m -XX:+AlwaysPreTouch
  DEPENDS zp_probe ZpJniTestSupport
  LABELS stress slow
  TIMEOUT 900)
set_tests_properties(java_glue_load PROPERTIES RUN_SERIAL ON)

# The example: examples/java, run through the generated script
# examples/zp-launch-java in the build tree (run.sh does that).
set(CMAKE_JAVA_COMPILE_FLAGS ${ZP_JAVAC_FLAGS})
add_jar(zp_example_jar
  SOURCES ${PROJECT_SOURCE_DIR}/examples/java/com/zor/kiv/sm/example/Launch.java
  INCLUDE_JARS zp_process_jar
  OUTPUT_NAME zp-example)
get_target_property(ZP_EXAMPLE_JAR zp_example_jar JAR_FILE)
add_dependencies(zp_example_jar ZpProcessManagement ZpProcessSupervision)
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/examples/zp-launch-java
  CONTENT "#!/bin/sh
exec '${Java_JAVA_EXECUTABLE}' --enable-native-access=ALL-UNNAMED -Djava.library.path='$<TARGET_FILE_DIR:ZpProcessManagement>' \\
  -cp '${ZP_PROCESS_JAR}:${ZP_EXAMPLE_JAR}' com.zor.kiv.sm.example.Launch \"$@\"
"
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                   WORLD_EXECUTE)

# The Java benchmark and its JNI library.
if(ZP_BUILD_BENCH)
  include(${PROJECT_SOURCE_DIR}/bench/glue/bench.cmake)
  include(${PROJECT_SOURCE_DIR}/bench/supervise/bench.cmake)
endif()

# The supervision API (package supervise), through libZpProcessSupervision.so.
zp_add_junit_test(NAME java_supervise
  SOURCES
    ${ZP_GLUE_TEST_DIR}/GlueTestSupport.java
    ${ZP_GLUE_TEST_DIR}/SupervisedProcessTest.java
    ${ZP_GLUE_TEST_DIR}/SupervisionTreeTest.java
    ${ZP_GLUE_TEST_DIR}/LauncherPipelineTest.java
    ${ZP_GLUE_TEST_DIR}/SupervisedCgroupTest.java
    ${ZP_GLUE_TEST_DIR}/SupervisedStreamsTest.java
    ${ZP_GLUE_TEST_DIR}/supervise/WatcherTest.java
  JVM_ARGS -Dzp.probe=$<TARGET_FILE:zp_probe>
  DEPENDS zp_probe ZpProcessSupervision)

# The example's supervised mode: "started: pid N" comes before the program's output.
add_test(NAME java_example_supervised
  COMMAND sh -c "out=$('${PROJECT_BINARY_DIR}/examples/zp-launch-java' --supervise -- \"$0\" echo hi) && \
echo \"$out\" && printf '%s\\n' \"$out\" | sed -n 1p | grep -q '^started: pid [0-9][0-9]*$' && \
printf '%s\\n' \"$out\" | sed -n 2p | grep -qx hi && printf '%s\\n' \"$out\" | sed -n 3p | grep -qx 'ended: exit code 0'"
          $<TARGET_FILE:zp_probe>)
set_tests_properties(java_example_supervised PROPERTIES LABELS java)
