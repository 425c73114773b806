# The CLI tests run the real program and link its command library.
target_link_libraries(${target_name} PRIVATE tallowmere_cli)
tallowmere_test_runs_with(${target_name} tallowmere-cli tallowmere-apple-speech tallowmere-apple-llm tallowmere-system-audio)
# The end-to-end tests copy the generated Whisper model and the fake language-model
# program of the Whisper and summarizer tests.
tallowmere_test_runs_with(${target_name} whisper_test_models fake_llm_program)
