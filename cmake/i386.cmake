# 32-bit x86 build on an x86_64 Debian machine: gcc multilib for the code,
# the i386 multiarch packages for GoogleTest, libpng, zlib and benchmark.
set(TGA_ARCH i386)
# CMake heeds CMAKE_SYSTEM_PROCESSOR only in a toolchain file that names
# the system; without it the processor stays the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)
set(PKG_CONFIG_EXECUTABLE /usr/bin/i686-linux-gnu-pkg-config)
# clang 14 calls a function built for several CPUs (target_clones, an
# IFUNC) in a way GNU ld refuses on i386; lld links it.
if(CMAKE_CXX_COMPILER MATCHES "clang")
  foreach(kind EXE SHARED MODULE)
    string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -fuse-ld=lld")
  endforeach()
endif()
