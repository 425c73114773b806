# The program runs from the same folder as this test, and its logic is linked in directly.
tallowmere_test_runs_with(${target_name} tallowmere-apple-llm)
target_link_libraries(${target_name} PRIVATE tallowmere_apple_llm_lib)
