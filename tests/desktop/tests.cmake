# The GTK shell against a real X server, session bus and web views: every test runs
# inside its own headless desktop (tests/support/desktop-session.sh).
pkg_check_modules(XTEST REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_desktop PkgConfig::XTEST)
set_target_properties(${target_name} PROPERTIES
  CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/tests/support/desktop-session.sh)

add_executable(tallowmere_focus_holder ${CMAKE_CURRENT_LIST_DIR}/focus_holder.cpp)
tallowmere_target_defaults(tallowmere_focus_holder)
target_link_libraries(tallowmere_focus_holder PRIVATE PkgConfig::GTK3)
tallowmere_test_runs_with(${target_name} tallowmere_focus_holder tallowmere tallowmere-cli tallowmere-tray-host tallowmere-system-audio)
# Start-up with a spoilt copy of the generated Whisper model in the models folder.
tallowmere_test_runs_with(${target_name} whisper_test_models)
set(TALLOWMERE_ARTEFACT_DIR ${CMAKE_BINARY_DIR}/artefacts)
file(MAKE_DIRECTORY ${TALLOWMERE_ARTEFACT_DIR})
target_compile_definitions(${target_name} PRIVATE TALLOWMERE_ARTEFACT_DIR="${TALLOWMERE_ARTEFACT_DIR}"
  TALLOWMERE_SOURCE_ROOT="${CMAKE_SOURCE_DIR}")
target_sources(${target_name} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/x11_input.cpp)
target_link_libraries(${target_name} PRIVATE PkgConfig::CURL)
# The asset:// media source, loaded from the build as the web process loads it.
target_link_libraries(${target_name} PRIVATE PkgConfig::GSTREAMER)
tallowmere_test_runs_with(${target_name} tallowmere_gst_asset)
target_compile_definitions(${target_name} PRIVATE
  TALLOWMERE_GST_PLUGIN_DIR="$<TARGET_FILE_DIR:tallowmere_gst_asset>")
