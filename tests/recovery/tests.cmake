# The crash test kills a real recorder process.
add_executable(tallowmere-test-spool-child ${CMAKE_CURRENT_LIST_DIR}/spool_child.cpp)
tallowmere_target_defaults(tallowmere-test-spool-child)
target_include_directories(tallowmere-test-spool-child PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tallowmere-test-spool-child PRIVATE tallowmere_core)
tallowmere_test_runs_with(${target_name} tallowmere-test-spool-child)
