# The boundary header compiles as strict C99 and as C++: each object uses
# every type, slot and constant it declares; a construct the language
# lacks breaks the build.
add_library(header_c99 OBJECT ${CMAKE_CURRENT_LIST_DIR}/header_c99.c)
add_library(header_cxx OBJECT ${CMAKE_CURRENT_LIST_DIR}/header_cxx.cpp)
foreach(t header_c99 header_cxx)
  target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/include)
  target_compile_options(${t} PRIVATE ${TGA_WARNINGS} -pedantic-errors)
endforeach()
set_target_properties(header_c99 PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
set_target_properties(header_cxx PROPERTIES CXX_EXTENSIONS OFF)

# The SDK's explainer from strict C99: its header is C, its entry callable.
add_executable(explain_c99 ${CMAKE_CURRENT_LIST_DIR}/explain_c99.c)
set_target_properties(explain_c99 PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF
                      LINKER_LANGUAGE CXX)
target_compile_options(explain_c99 PRIVATE ${TGA_WARNINGS} -pedantic-errors)
target_link_libraries(explain_c99 PRIVATE tgasrc_sdk)
add_dependencies(testprograms explain_c99)
add_test(NAME explain.c99_host COMMAND explain_c99)

# A host in plain C99 that does not include the boundary header and reads
# and writes every record by the i386 byte offsets alone: it catches a
# layout that drifted together with the header the other tests share.
if(TGA_ARCH STREQUAL "i386")
  add_executable(abi_host ${CMAKE_CURRENT_LIST_DIR}/abi_host.c)
  set_target_properties(abi_host PROPERTIES C_STANDARD 99 C_EXTENSIONS OFF)
  target_compile_options(abi_host PRIVATE ${TGA_WARNINGS} -pedantic-errors)
  tga_loads_plugin(abi_host)
  target_link_libraries(abi_host PRIVATE ${CMAKE_DL_LIBS})
  # A sanitized plug-in needs the sanitizers' C++ runtime (clang's UBSan
  # checks the type of every function it calls through a pointer) from
  # its host, which the C++ driver links.
  if(TGA_SANITIZE)
    set_target_properties(abi_host PROPERTIES LINKER_LANGUAGE CXX)
  endif()
  add_dependencies(testprograms abi_host)
  add_test(NAME abi.plain_c_host
           COMMAND abi_host $<TARGET_FILE:tgasrc>)
endif()

# The plug-in's link contract (scripts/check-link.sh), and the checker's own
# cases: stand-in plug-ins that each break one rule and must be caught.
# Sanitized builds link their runtimes into the plug-in, so none of this
# applies to them.
if(TGA_SANITIZE)
  return()
endif()

set(TGA_CHECK_LINK ${PROJECT_SOURCE_DIR}/scripts/check-link.sh)
set(TGA_LINK_DIR ${CMAKE_CURRENT_LIST_DIR}/link)
set(TGA_LINK_EXPECT ${TGA_LINK_DIR}/expect.sh)
if(TGA_ARCH STREQUAL "i386")
  set(TGA_OTHER_ARCH x86_64)
else()
  set(TGA_OTHER_ARCH i386)
endif()

# Beside the exports, the functions a source hands out by pointer, which
# the checker holds to the same stack alignment on i386.
add_test(NAME link.contract
         COMMAND ${TGA_CHECK_LINK} --abi ${TGA_ARCH}
                 --entry tga::restartTGAsrc --entry tga::readTGArow
                 --entry tga::readTGArleRow $<TARGET_FILE:tgasrc>)

# tga_link_case(NAME VIOLATIONS MESSAGE [SOURCE file] [DEFINE macro]
#               [LINK options...] [CHECK options...] [ABI abi])
# Builds the stand-in plug-in as linkcase_NAME and checks that the checker
# reports VIOLATIONS violations, one of them matching MESSAGE.
function(tga_link_case name violations message)
  cmake_parse_arguments(C "" "SOURCE;DEFINE;ABI" "LINK;CHECK" ${ARGN})
  if(NOT C_SOURCE)
    set(C_SOURCE bad_plugin.c)
  endif()
  if(NOT C_ABI)
    set(C_ABI ${TGA_ARCH})
  endif()
  set(target linkcase_${name})
  add_library(${target} MODULE ${TGA_LINK_DIR}/${C_SOURCE})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(C_DEFINE)
    target_compile_definitions(${target} PRIVATE ${C_DEFINE})
  endif()
  target_compile_options(${target} PRIVATE ${TGA_WARNINGS}
    -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-stack-protector
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  target_link_options(${target} PRIVATE -nostdlib -nodefaultlibs
    -Wl,-z,now ${C_LINK})
  add_test(NAME link.checker.${name}
           COMMAND ${TGA_LINK_EXPECT} ${TGA_CHECK_LINK} ${violations}
                   "${message}" -- --abi ${C_ABI} ${C_CHECK}
                   $<TARGET_FILE:${target}>)
endfunction()

tga_link_case(conforming 0 "link contract holds")
tga_link_case(wrong_abi 1 "not the ${TGA_OTHER_ARCH} ABI" ABI ${TGA_OTHER_ARCH})
tga_link_case(extra_export 1 "exports helperTGA" DEFINE LINK_EXTRA_EXPORT)
tga_link_case(missing_export 1 "does not export shutDownTGAsrc"
              DEFINE LINK_MISSING_EXPORT)
tga_link_case(mangled 6 "does not export startSrcTGA"
              SOURCE bad_plugin_mangled.cpp)
tga_link_case(imports_malloc 1 "imports malloc" DEFINE LINK_IMPORT_MALLOC)
tga_link_case(weak_import 1 "imports weakHostHook \\(WEAK"
              DEFINE LINK_WEAK_IMPORT)
tga_link_case(needs_libstdcxx 1 "needs libstdc\\+\\+"
              LINK -Wl,--no-as-needed -lstdc++)
tga_link_case(needs_libgcc_s 1 "needs libgcc_s"
              LINK -Wl,--no-as-needed -lgcc_s)
tga_link_case(text_relocation 1 "has text relocations"
              DEFINE LINK_TEXTREL LINK -Wl,-z,notext)
tga_link_case(static_constructor 2 "non-empty \\.init_array"
              DEFINE LINK_STATIC_CTOR)
if(TGA_ARCH STREQUAL "i386")
  tga_link_case(unaligned_entry 1
                "assumes a 16-byte aligned stack on entry: getTGAobject"
                DEFINE LINK_UNALIGNED_ENTRY)
  tga_link_case(missing_entry 1 "has no function readRowTGA"
                CHECK --entry readRowTGA)
endif()

# The version in the plug-in's note and in tgaread --version; the
# conforming stand-in plug-in records none.
add_test(NAME version
         COMMAND ${CMAKE_CURRENT_LIST_DIR}/version_test.sh ${PROJECT_VERSION}
                 ${TGA_ARCH} ${CMAKE_LIBRARY_ARCHITECTURE}
                 $<TARGET_FILE:tgasrc> $<TARGET_FILE:tgaread>
                 $<TARGET_FILE:linkcase_conforming>)
