# Third-party libraries, all from Debian packages (or, for the Windows build,
# from Debian's sources built by scripts/build-windows-deps.sh).
find_package(Threads REQUIRED)

find_package(OpenSSL 3 REQUIRED)

find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
if(WIN32)
  find_library(SODIUM_LIBRARY libsodium.a REQUIRED)
else()
  find_library(SODIUM_LIBRARY sodium REQUIRED)
endif()
add_library(brisel_sodium INTERFACE)
target_include_directories(brisel_sodium SYSTEM INTERFACE ${SODIUM_INCLUDE_DIR})
target_link_libraries(brisel_sodium INTERFACE ${SODIUM_LIBRARY})

# Boost from its headers, with the compiled parts of Asio and Beast built once
# (src/base/boost_src.cpp) rather than inline in every file; URL is compiled in
# through its src.hpp (src/base/url.cpp).
add_library(brisel_boost_headers INTERFACE)
if(WIN32)
  # Debian's Boost headers, seen through a one-entry folder so that the rest of
  # /usr/include stays out of a cross build.
  set(_boost_farm ${CMAKE_BINARY_DIR}/boost-inc)
  if(NOT EXISTS ${_boost_farm}/boost)
    file(MAKE_DIRECTORY ${_boost_farm})
    file(CREATE_LINK /usr/include/boost ${_boost_farm}/boost SYMBOLIC)
  endif()
  target_include_directories(brisel_boost_headers SYSTEM INTERFACE ${_boost_farm})
  # bcrypt: the compiled Asio has connect_pipe, which draws its pipe names from
  # BCryptGenRandom.
  target_link_libraries(brisel_boost_headers INTERFACE ws2_32 mswsock bcrypt)
else()
  find_path(BOOST_INCLUDE_DIR boost/asio.hpp REQUIRED)
  target_include_directories(brisel_boost_headers SYSTEM INTERFACE ${BOOST_INCLUDE_DIR})
endif()
target_compile_definitions(brisel_boost_headers INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION)
target_link_libraries(brisel_boost_headers INTERFACE Threads::Threads)

add_library(brisel_boost_src STATIC ${PROJECT_SOURCE_DIR}/src/base/boost_src.cpp)
target_link_libraries(brisel_boost_src PUBLIC brisel_boost_headers OpenSSL::SSL OpenSSL::Crypto)

add_library(brisel_boost INTERFACE)
target_link_libraries(brisel_boost INTERFACE brisel_boost_src brisel_boost_headers)

# Unit tests run natively; a cross build registers only tests of the programs
# themselves, run by CMAKE_CROSSCOMPILING_EMULATOR.
if(BRISEL_TESTS AND NOT CMAKE_CROSSCOMPILING)
  find_package(GTest REQUIRED)
endif()
if(BRISEL_BENCH)
  find_package(benchmark REQUIRED)
endif()
