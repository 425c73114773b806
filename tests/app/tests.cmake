# The application logic runs against the display-less shell, beside the real
# system-audio, speech and language-model programs.
target_link_libraries(${target_name} PRIVATE tallowmere_app tallowmere_platform_fake)
# The command tests also run the command host.
tallowmere_test_runs_with(${target_name} tallowmere-cmdhost tallowmere-system-audio tallowmere-apple-speech tallowmere-apple-llm)

# The app as a process of its own, for the crash test and the CPU figure.
add_executable(tallowmere-test-capture-app ${CMAKE_CURRENT_LIST_DIR}/capture_app.cpp)
tallowmere_target_defaults(tallowmere-test-capture-app)
target_include_directories(tallowmere-test-capture-app PRIVATE ${CMAKE_SOURCE_DIR}/tests)
target_link_libraries(tallowmere-test-capture-app PRIVATE tallowmere_app tallowmere_platform_fake)
tallowmere_test_runs_with(${target_name} tallowmere-test-capture-app)
# The settings tests swap in the generated Whisper model.
tallowmere_test_runs_with(${target_name} whisper_test_models)
