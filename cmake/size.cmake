# Optimised builds favour size. kelvo's programs wait on the network and on their child; their
# own code runs for microseconds in a run, but every run maps it afresh, and its load time and
# resident pages follow its size. Sections nothing refers to are dropped at the link.
# Sanitizer builds keep the build type's own level, which their reports are read against.
if(NOT KELVO_SANITIZE)
  set(optimised $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  add_compile_options($<${optimised}:-Os> $<${optimised}:-ffunction-sections>
                      $<${optimised}:-fdata-sections>)
  add_link_options($<${optimised}:-Wl,--gc-sections>)
  unset(optimised)
endif()
