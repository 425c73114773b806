# The job tests run the real speech and language-model programs beside them, and
# Whisper on the scripted model that the Whisper tests generate.
tallowmere_test_runs_with(${target_name} tallowmere-apple-speech tallowmere-apple-llm whisper_test_models)
