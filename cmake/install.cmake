# What `cmake --install` and the package put in place: the programs, their manual pages, the
# bash completions of kelvo and kelvo-events, and the README. A program is installed when its
# target exists; it must then have its manual page, man/NAME.1 (roff; @PROJECT_VERSION@ is filled
# in).
include(GNUInstallDirs)

set(KELVO_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
    CACHE STRING "Where bash-completion looks for kelvo's completion (relative: under the prefix)")

find_program(GZIP gzip REQUIRED)
set(kelvo_programs kelvo kelvo-dev-server kelvo-events)
set(kelvo_man_pages)
foreach(program IN LISTS kelvo_programs)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/man/${program}.1)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${program} is installed without a manual page: write man/${program}.1")
  endif()
  install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

  # Compressed without a name or time stamp, so that two builds give the same bytes.
  set(page ${PROJECT_BINARY_DIR}/man/${program}.1)
  configure_file(${source} ${page} @ONLY)
  add_custom_command(OUTPUT ${page}.gz
                     COMMAND ${GZIP} -9 -n -c ${page} > ${page}.gz
                     DEPENDS ${page}
                     COMMENT "gzip ${program}.1")
  list(APPEND kelvo_man_pages ${page}.gz)
endforeach()
add_custom_target(man_pages ALL DEPENDS ${kelvo_man_pages})
install(FILES ${kelvo_man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo DESTINATION ${KELVO_BASH_COMPLETION_DIR})
if(TARGET kelvo-events)
  install(FILES ${PROJECT_SOURCE_DIR}/completion/kelvo-events
          DESTINATION ${KELVO_BASH_COMPLETION_DIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
