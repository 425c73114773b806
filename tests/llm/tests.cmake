# The program runs from the same folder as this test, and its logic is linked in directly.
add_dependencies(${target_name} tallowmere-apple-llm)
target_link_libraries(${target_name} PRIVATE tallowmere_apple_llm_lib)
