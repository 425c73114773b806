# Text delivery runs against the fake clipboard, accessibility and keys.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
