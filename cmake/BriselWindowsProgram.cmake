# brisel_windows_program(target DESCRIPTION text [LONG_PATHS]): what each
# shipped Windows program carries besides its code.
#
# - A version resource: product "brisel", the release number as the numeric
#   file version, and the version text (release and source revision, as the
#   "ready" event has it) as the file and product version strings.
# - An application manifest: the Windows versions it is written for, no
#   elevation request (asInvoker: whoever starts the program decides its
#   rights), and, with LONG_PATHS, awareness of paths beyond MAX_PATH.
# - PE header fields: Windows 8 (6.2) as the lowest operating system and
#   subsystem version, since the LOAD_LIBRARY_SEARCH_* flags need it (the
#   linker's defaults say 4.0 and 5.2); terminal-server aware; no time stamp,
#   so that one revision always links to the same bytes.
enable_language(RC)

function(brisel_windows_program target)
  cmake_parse_arguments(ARG "LONG_PATHS" "DESCRIPTION" "" ${ARGN})
  set(BRISEL_PROGRAM ${target})
  set(BRISEL_PROGRAM_DESCRIPTION ${ARG_DESCRIPTION})
  if(ARG_LONG_PATHS)
    set(BRISEL_LONG_PATHS true)
  else()
    set(BRISEL_LONG_PATHS false)
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}-resources)
  set(BRISEL_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.manifest.in ${BRISEL_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/program.rc.in ${dir}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  set_property(SOURCE ${dir}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${BRISEL_MANIFEST})
  target_link_options(${target} PRIVATE
    -Wl,--major-os-version,6 -Wl,--minor-os-version,2
    -Wl,--major-subsystem-version,6 -Wl,--minor-subsystem-version,2
    -Wl,--tsaware -Wl,--no-insert-timestamp)
endfunction()
