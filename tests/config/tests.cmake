# The packaged configuration, the page table and the local-file rules, without a display.
target_link_libraries(${target_name} PRIVATE tallowmere_config)

# The desktop entry as the distribution's own validator reads it: no errors, warnings or hints.
# (desktop-file-utils comes with the test packages; a build without them has no such test.)
find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
if(DESKTOP_FILE_VALIDATE)
  add_test(NAME DesktopEntry.PassesTheValidator
           COMMAND ${DESKTOP_FILE_VALIDATE} ${CMAKE_SOURCE_DIR}/config/org.tallowmere.Tallowmere.desktop)
  set_tests_properties(DesktopEntry.PassesTheValidator PROPERTIES FAIL_REGULAR_EXPRESSION "error|warning|hint")
endif()
