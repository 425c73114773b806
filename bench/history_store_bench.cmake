# The generated library lives in the build folder unless TALLOWMERE_BENCH_DATA says otherwise.
target_compile_definitions(${name} PRIVATE TALLOWMERE_BENCH_DEFAULT_DATA="${CMAKE_BINARY_DIR}/bench-data")
