# Whole roads through the real desktop program (tests/e2e/roads.py), each in a
# headless desktop of its own; screenshots land in build/artefacts/e2e/ROAD/.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_e2e_dir ${CMAKE_CURRENT_LIST_DIR})
# A separate program offering a file for dragging onto the Import tab.
add_executable(tallowmere-drag-source ${_e2e_dir}/drag_source.cpp)
tallowmere_target_defaults(tallowmere-drag-source)
target_link_libraries(tallowmere-drag-source PRIVATE PkgConfig::GTK3)
# A tray host on the session bus, so the program's tray item registers and its menu can be used.
add_executable(tallowmere-tray-host ${_e2e_dir}/tray_host.cpp)
tallowmere_target_defaults(tallowmere-tray-host)
target_link_libraries(tallowmere-tray-host PRIVATE PkgConfig::GTK3)
set(_e2e_artefacts ${CMAKE_BINARY_DIR}/artefacts/e2e)
math(EXPR _e2e_timeout "600 * ${TALLOWMERE_TEST_SLOWNESS}")
set(_e2e_properties TIMEOUT ${_e2e_timeout} COST 40 ENVIRONMENT TALLOWMERE_TEST_SLOWNESS=${TALLOWMERE_TEST_SLOWNESS})
foreach(road first_launch dictation import history crash capture settings panes)
  add_test(NAME e2e_${road}
    COMMAND ${CMAKE_SOURCE_DIR}/tests/support/desktop-session.sh ${Python3_EXECUTABLE} ${_e2e_dir}/roads.py
      --bin ${CMAKE_RUNTIME_OUTPUT_DIRECTORY} --artefacts ${_e2e_artefacts} ${road})
  set_tests_properties(e2e_${road} PROPERTIES ${_e2e_properties})
endforeach()
add_test(NAME e2e_installed_dictation COMMAND ${_e2e_dir}/installed.sh ${CMAKE_BINARY_DIR} ${_e2e_artefacts})
set_tests_properties(e2e_installed_dictation PROPERTIES ${_e2e_properties})
