// The same use of the boundary header, compiled as C++ with -pedantic.
#include "header_c99.c"
