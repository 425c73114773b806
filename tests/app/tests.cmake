# The application logic runs against the display-less shell.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
