add_dependencies(${target_name} tallowmere-system-audio)
