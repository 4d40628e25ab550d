# 64-bit x86 build: the same code with pointer-sized slots.
set(TGA_ARCH x86_64)
set(CMAKE_C_FLAGS_INIT "-m64")
set(CMAKE_CXX_FLAGS_INIT "-m64")
set(CMAKE_LIBRARY_ARCHITECTURE x86_64-linux-gnu)
