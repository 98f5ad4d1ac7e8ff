# Configures (when new or when its options changed) and builds one installer
# variant. Called as: cmake -DSOURCE_DIR=.. -DBINARY_DIR=.. -DOPTIONS_FILE=.. -P
include(${OPTIONS_FILE})
set(stamp ${BINARY_DIR}/variant-options.stamp)
set(configured FALSE)
if(EXISTS ${BINARY_DIR}/CMakeCache.txt AND EXISTS ${stamp})
  file(READ ${stamp} previous)
  if(previous STREQUAL VARIANT_ARGS)
    set(configured TRUE)
  endif()
endif()
if(NOT configured)
  file(REMOVE ${BINARY_DIR}/CMakeCache.txt)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} ${VARIANT_ARGS}
                  OUTPUT_QUIET RESULT_VARIABLE result)
  if(result)
    message(FATAL_ERROR "configuring variant ${BINARY_DIR} failed")
  endif()
  file(WRITE ${stamp} "${VARIANT_ARGS}")
endif()
# With debug information (the sanitizer trees) ccache would take the working
# directory into its hash, which differs from variant to variant: left out,
# every variant finds the objects the first one compiled (their debug
# information then names that variant's folder as where they were compiled;
# the sources' paths are absolute and stay right).
set(ENV{CCACHE_NOHASHDIR} 1)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR} --target launcher-installer
                OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
if(result)
  message(FATAL_ERROR "building variant ${BINARY_DIR} failed:\n${output}")
endif()
