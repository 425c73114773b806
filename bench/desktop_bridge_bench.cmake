target_link_libraries(${name} PRIVATE tallowmere_app tallowmere_platform_desktop)
