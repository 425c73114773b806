# The speech tests run the real program.
add_dependencies(${target_name} tallowmere-apple-speech)
