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
  # GCC's and the C runtime's version notes, which nothing reads at run time.
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${program}\"
    COMMAND_ERROR_IS_FATAL ANY)")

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
# The documentation directory as Debian wants it: the README, the licence in Debian's
# machine-readable form (the full text is the system's /usr/share/common-licenses/Apache-2.0),
# and the changelog in Debian's form, made from CHANGELOG.md; its latest entry is dated by the
# last commit, so that a tree builds the same bytes, or by the build's day without git.
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(KELVO_MAINTAINER_NAME "kelvo developers")
set(KELVO_MAINTAINER_MAIL "kelvo@example.org")
find_package(Git QUIET)
set(kelvo_changelog_date "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%cD
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE kelvo_changelog_date
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
endif()
if(kelvo_changelog_date STREQUAL "")
  string(TIMESTAMP kelvo_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
endif()
set(changelog ${PROJECT_BINARY_DIR}/changelog)
add_custom_command(OUTPUT ${changelog}.gz
                   COMMAND ${CMAKE_COMMAND} -DIN=${PROJECT_SOURCE_DIR}/CHANGELOG.md
                           -DOUT=${changelog} -DVERSION=${PROJECT_VERSION}
                           "-DMAINTAINER=${KELVO_MAINTAINER_NAME}"
                           "-DMAIL=${KELVO_MAINTAINER_MAIL}"
                           "-DDATE=${kelvo_changelog_date}"
                           -P ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                   COMMAND ${GZIP} -9 -n -c ${changelog} > ${changelog}.gz
                   DEPENDS ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                           ${PROJECT_SOURCE_DIR}/cmake/debian_changelog.cmake
                   COMMENT "changelog.gz from CHANGELOG.md")
add_custom_target(changelog ALL DEPENDS ${changelog}.gz)
install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
