# The JNI headers and the VM of the JDK whose javac is on the path, unless
# JAVA_HOME names one. Included by every folder that builds against JNI; the
# test VM of the JNI libraries is devicesdk_test_jvm (devicesdk/common).
find_package(Java REQUIRED COMPONENTS Development)
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(headunit_javac ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(JAVA_HOME ${headunit_javac} DIRECTORY)
  get_filename_component(JAVA_HOME ${JAVA_HOME} DIRECTORY)
endif()
find_package(JNI REQUIRED COMPONENTS JVM)
