# The application logic runs against the display-less shell, beside the real
# system-audio, speech and language-model programs.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
add_dependencies(${target_name} tallowmere-system-audio tallowmere-apple-speech tallowmere-apple-llm)
