# tallowmere-cmdhost: the real commands on the display-less shell, for the page tests.
# Built with the tests, never installed.
add_executable(tallowmere-cmdhost ${CMAKE_CURRENT_LIST_DIR}/cmdhost.cpp)
tallowmere_target_defaults(tallowmere-cmdhost)
target_link_libraries(tallowmere-cmdhost PRIVATE tallowmere_app tallowmere_platform_fake)
