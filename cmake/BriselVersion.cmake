# The version text: the release number, a hyphen and the short source revision,
# fixed when the build is configured.
set(BRISEL_REVISION "" CACHE STRING "Source revision for the version text (default: git)")
if(NOT BRISEL_REVISION)
  execute_process(
    COMMAND git rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
    OUTPUT_VARIABLE _rev OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT _rev)
    set(_rev "unknown")
  endif()
  set(BRISEL_REVISION_EFFECTIVE ${_rev})
else()
  set(BRISEL_REVISION_EFFECTIVE ${BRISEL_REVISION})
endif()
set(BRISEL_VERSION_TEXT "${PROJECT_VERSION}-${BRISEL_REVISION_EFFECTIVE}")
message(STATUS "brisel version: ${BRISEL_VERSION_TEXT}")
