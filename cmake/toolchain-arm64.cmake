# Cross-compiling for arm64 on an amd64 Debian machine, with Debian's cross compilers
# (crossbuild-essential-arm64) and the arm64 libraries installed through multiarch
# (libnats-dev:arm64 and the others; scripts/setup --arm64 installs them all). Build-time
# generators such as protoc-c are the host's. scripts/cross-arm64 builds the package with it:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
#         -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch puts the arm64 libraries under /usr/lib/aarch64-linux-gnu, beside the host's: no
# sysroot, only that directory (and the architecture-free headers of /usr/include).
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# What a program of this build runs under, for CMake's own runs of it (try_run, test discovery).
find_program(KELVO_QEMU_AARCH64 qemu-aarch64)
if(KELVO_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${KELVO_QEMU_AARCH64})
endif()

# CPack names the package's architecture after the host's otherwise.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
