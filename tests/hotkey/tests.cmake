# The dictation controller runs against the display-less shell and fake services.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
