# Compiler warnings: -Wall -Wextra always; -Werror only on request (CI turns it on), so that a
# newer or older compiler's new warning never stops a user's build.
option(KELVO_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(KELVO_WERROR)
  add_compile_options(-Werror)
endif()

# GCC 12's -Wrestrict sees an overlapping copy inside libstdc++'s basic_string::_M_replace
# wherever a short literal is assigned to or joined with a std::string once it is optimised
# (GCC bug 105329). Only a compiler that reports it for such plainly correct code loses the
# warning; every other keeps it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-O3 -Wall -Werror=restrict")
set(CMAKE_REQUIRED_QUIET ON)
check_cxx_source_compiles([[
#include <string>
std::string joined(const std::string& s) { return "-" + s; }
void assigned(std::string& s) { s = "."; }
int main() {
  std::string s = joined("x");
  assigned(s);
  return static_cast<int>(s.size());
}
]] KELVO_RESTRICT_WARNING_SOUND)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_QUIET)
if(NOT KELVO_RESTRICT_WARNING_SOUND)
  message(STATUS "-Wrestrict misfires on std::string with this compiler: turned off")
  add_compile_options(-Wno-restrict)
endif()
