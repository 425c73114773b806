# The engine benchmark runs next to whisper.cpp's own command-line program, built
# from the same source tree for this purpose only, on a generated model of the
# real "tiny" dimensions.
set(whisper_examples ${TALLOWMERE_WHISPER_DIR}/examples)
if(NOT TARGET whisper-cli)
  add_library(whisper_bench_common STATIC
    ${whisper_examples}/common.cpp ${whisper_examples}/common-ggml.cpp
    ${whisper_examples}/common-whisper.cpp ${whisper_examples}/grammar-parser.cpp)
  target_include_directories(whisper_bench_common PUBLIC ${whisper_examples})
  target_link_libraries(whisper_bench_common PUBLIC whisper Threads::Threads)
  add_executable(whisper-cli ${whisper_examples}/cli/cli.cpp)
  target_link_libraries(whisper-cli PRIVATE whisper_bench_common)
endif()

find_program(TALLOWMERE_PYTHON3 python3 REQUIRED)
set(bench_model ${CMAKE_BINARY_DIR}/fixtures/whisper/tiny-scripted.bin)
add_custom_command(OUTPUT ${bench_model}
  COMMAND ${TALLOWMERE_PYTHON3} ${CMAKE_SOURCE_DIR}/tests/whisper/make_ggml_models.py whisper
          --preset tiny --mode scripted --text "hello world this is a test of the dictation system" ${bench_model}
  DEPENDS ${CMAKE_SOURCE_DIR}/tests/whisper/make_ggml_models.py
  COMMENT "Generating the tiny-dimension benchmark model")
add_custom_target(whisper_bench_model DEPENDS ${bench_model})
add_dependencies(${name} whisper_bench_model whisper-cli)
target_link_libraries(${name} PRIVATE whisper)
target_compile_definitions(${name} PRIVATE
  WHISPER_BENCH_MODEL="${bench_model}"
  WHISPER_BENCH_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
