# The packaged configuration, the page table and the local-file rules, without a display.
target_link_libraries(${target_name} PRIVATE tallowmere_config)
