# The example host, examples/tga2ppm.c, built against this source tree for
# tga2ppm_test (the shipping check builds it against an installed tree).
add_executable(example_tga2ppm ${PROJECT_SOURCE_DIR}/examples/tga2ppm.c)
set_target_properties(example_tga2ppm PROPERTIES OUTPUT_NAME tga2ppm
  C_STANDARD 99 C_EXTENSIONS OFF LINKER_LANGUAGE CXX)
target_compile_options(example_tga2ppm PRIVATE ${TGA_WARNINGS} -pedantic-errors)
target_link_libraries(example_tga2ppm PRIVATE tgasrc_sdk)
add_dependencies(testprograms example_tga2ppm)
target_compile_definitions(tga2ppm_test PRIVATE
  TGA2PPM_PATH="$<TARGET_FILE:example_tga2ppm>")
add_dependencies(tga2ppm_test example_tga2ppm)
