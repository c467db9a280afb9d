# brisel_library(name SOURCES ... DEPS ...): one library per subsystem directory.
function(brisel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# brisel_test(name SOURCES ... DEPS ...): a GoogleTest program registered with CTest.
# Not in a cross build: unit tests of portable code run in the native build.
function(brisel_test name)
  if(NOT BRISEL_TESTS OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(ARG "SERIAL" "LABELS" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  set_target_properties(${name} PROPERTIES BRISEL_TEST_ONLY TRUE)
  # One label per program ("unit" unless given): gtest_discover_tests would
  # split a list of labels into separate properties.
  set(label unit)
  if(ARG_LABELS)
    set(label ${ARG_LABELS})
  endif()
  include(GoogleTest)
  # SERIAL: tests whose flows run in real time and judge what a flow did,
  # which a machine busy with the rest of the suite would change.
  set(serial FALSE)
  if(ARG_SERIAL)
    set(serial TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${label} RUN_SERIAL ${serial})
  # The concurrent parts' programs, which the sanitizer runs can build alone
  # (target concurrent-tests).
  get_filename_component(dir ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  if(dir IN_LIST BRISEL_CONCURRENT_DIRS)
    set_property(GLOBAL APPEND PROPERTY BRISEL_CONCURRENT_TESTS ${name})
  endif()
endfunction()

# brisel_test_library(name SOURCES ... DEPS ...): a subsystem's test-only code
# (doubles, fixtures, test servers, helpers: the files of its testing/
# folder) that no product library links; built where tests, benchmarks or
# fuzz targets are. Headers alone make an interface library, so that what
# they need is still said once, here.
function(brisel_test_library name)
  if(NOT (BRISEL_TESTS OR BRISEL_BENCH OR BRISEL_FUZZ) OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(compiled ${ARG_SOURCES})
  list(FILTER compiled INCLUDE REGEX "\\.(c|cpp)$")
  if(compiled)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE ${ARG_SOURCES})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_target_properties(${name} PROPERTIES BRISEL_TEST_ONLY TRUE)
endfunction()

# The command that runs a Wine test in a prefix, with a wineserver, of its own
# (scripts/with-own-wine-prefix.sh): put before the test's command.
set(BRISEL_OWN_WINE_PREFIX bash ${PROJECT_SOURCE_DIR}/scripts/with-own-wine-prefix.sh)
