# These tests run beside a scripted fake of the language-model program, in a folder of
# their own so that the real program in bin/ is not the one they find.
set(fake_llm_dir ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fake-llm)
add_executable(fake_llm_program ${CMAKE_CURRENT_LIST_DIR}/fake_llm_program.cpp)
tallowmere_target_defaults(fake_llm_program)
set_target_properties(fake_llm_program PROPERTIES
  OUTPUT_NAME tallowmere-apple-llm
  RUNTIME_OUTPUT_DIRECTORY ${fake_llm_dir})
set_target_properties(${target_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${fake_llm_dir})
tallowmere_test_runs_with(${target_name} fake_llm_program)
