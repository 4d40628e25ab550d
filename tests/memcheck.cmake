# The valgrind pass's own check (tests/memcheck_probe.cpp): under memcheck
# the decode driver reports a row byte the plug-in left unwritten, and
# nothing when every byte is written. Valgrind cannot run sanitized
# programs, so sanitized trees leave it out.
find_program(TGA_VALGRIND valgrind)
if(TGA_SANITIZE OR NOT TGA_VALGRIND)
  return()
endif()

add_executable(memcheck_probe ${CMAKE_CURRENT_LIST_DIR}/memcheck_probe.cpp)
target_link_libraries(memcheck_probe PRIVATE tgasrc_rig)
target_compile_options(memcheck_probe PRIVATE ${TGA_WARNINGS})
tga_loads_plugin(memcheck_probe)
add_dependencies(testprograms memcheck_probe)

set(TGA_PROBE_VALGRIND ${TGA_VALGRIND} -q --error-exitcode=99)
add_test(NAME memcheck.probe.intact
         COMMAND ${TGA_PROBE_VALGRIND} $<TARGET_FILE:memcheck_probe> intact)
# Valgrind's exit status alone would also pass a probe that failed for
# another reason: the report itself must name the client check.
add_test(NAME memcheck.probe.unwritten
         COMMAND ${TGA_PROBE_VALGRIND} $<TARGET_FILE:memcheck_probe> unwritten)
set_tests_properties(memcheck.probe.unwritten PROPERTIES
  PASS_REGULAR_EXPRESSION
  "Uninitialised byte\\(s\\) found during client check request")
