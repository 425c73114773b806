# The application logic runs against the display-less shell.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
# The command tests run the real speech and language-model programs and the command host.
add_dependencies(${target_name} tallowmere-cmdhost tallowmere-apple-speech tallowmere-apple-llm)
