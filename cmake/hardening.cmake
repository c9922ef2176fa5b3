# Debian's hardening flags (dpkg-buildflags with hardening=+all) for the Release build, which the
# package is made from: fortified libc calls, stack protectors, full RELRO with every symbol bound
# at start, and position-independent programs. PIE is GCC's default on Debian and given here for
# other compilers; as -fPIE, not CMake's POSITION_INDEPENDENT_CODE, which would build the static
# libraries as -fPIC code, slower for nothing since they only go into programs.
# kelvo_hardened_begin() turns the flags on for the targets defined after it, kelvo_hardened_end()
# off again, so that the benchmarks' floor (bench/) stays the least a libnats client does.
set(KELVO_HARDENING_COMPILE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE)
set(KELVO_HARDENING_LINK -Wl,-z,relro -Wl,-z,now -pie)

macro(kelvo_hardened_begin)
  get_directory_property(kelvo_compile_options_before COMPILE_OPTIONS)
  get_directory_property(kelvo_link_options_before LINK_OPTIONS)
  foreach(flag IN LISTS KELVO_HARDENING_COMPILE)
    add_compile_options($<$<CONFIG:Release>:${flag}>)
  endforeach()
  foreach(flag IN LISTS KELVO_HARDENING_LINK)
    add_link_options($<$<CONFIG:Release>:${flag}>)
  endforeach()
endmacro()

macro(kelvo_hardened_end)
  set_directory_properties(PROPERTIES COMPILE_OPTIONS "${kelvo_compile_options_before}"
                                      LINK_OPTIONS "${kelvo_link_options_before}")
endmacro()
