# The summary job's tests run beside the scripted fake of the language-model program
# (made by tests/summarize), so that a summary can end "done".
set_target_properties(${target_name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/fake-llm)
tallowmere_test_runs_with(${target_name} fake_llm_program)
