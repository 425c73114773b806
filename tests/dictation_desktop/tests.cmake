# Dictation on a headless desktop: the real shortcut grab, clipboard, AT-SPI
# insertion and XTest keys, the real microphone on a private sound server and the
# real speech program, against a separate GTK program holding a focused entry, a
# Chromium textarea and real terminals.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake tallowmere_platform_desktop)
add_executable(dictation-text-target ${dir}/text_target.cpp)
pkg_check_modules(TEXT_TARGET_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
target_link_libraries(dictation-text-target PRIVATE PkgConfig::TEXT_TARGET_GTK)
tallowmere_test_runs_with(${target_name} dictation-text-target tallowmere-apple-speech)
# Every test process (and the listing of the tests) runs inside its own session.
set_target_properties(${target_name} PROPERTIES CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_SOURCE_DIR}/support/dictation-session.sh)
