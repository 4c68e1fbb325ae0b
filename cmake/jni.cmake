# The JDK for every JNI library and the test Java VM: the one of the javac
# on the path, unless JAVA_HOME names one.
find_package(Java REQUIRED COMPONENTS Development)
if(NOT DEFINED JAVA_HOME AND NOT DEFINED ENV{JAVA_HOME})
  get_filename_component(headunit_javac ${Java_JAVAC_EXECUTABLE} REALPATH)
  get_filename_component(JAVA_HOME ${headunit_javac} DIRECTORY)
  get_filename_component(JAVA_HOME ${JAVA_HOME} DIRECTORY)
endif()
find_package(JNI REQUIRED COMPONENTS JVM)

# headunit_java_stubs(TARGET SOURCE_DIR CLASSES_VAR): compiles every .java
# file under SOURCE_DIR (a test's stand-ins of Java classes) into a class
# folder, its path in CLASSES_VAR; TARGET is what the tests depend on.
function(headunit_java_stubs target source_dir classes_var)
  file(GLOB_RECURSE sources ${source_dir}/*.java)
  set(classes ${CMAKE_CURRENT_BINARY_DIR}/${target}_classes)
  add_custom_command(OUTPUT ${classes}/stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${classes}
    COMMAND ${Java_JAVAC_EXECUTABLE} --release 17 -Xlint:-options -d ${classes} ${sources}
    COMMAND ${CMAKE_COMMAND} -E touch ${classes}/stamp
    DEPENDS ${sources})
  add_custom_target(${target} DEPENDS ${classes}/stamp)
  set(${classes_var} ${classes} PARENT_SCOPE)
endfunction()
