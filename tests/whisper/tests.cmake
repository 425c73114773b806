# The Whisper tests read whisper.cpp's parameter structs through the engine's seam,
# and run on model files generated into the build folder.
target_link_libraries(${target_name} PRIVATE whisper)

find_program(TALLOWMERE_PYTHON3 python3 REQUIRED)
set(whisper_generator ${dir}/make_ggml_models.py)
set(whisper_fixtures ${TALLOWMERE_FIXTURE_DIR}/whisper)
set(whisper_models
  "scripted.bin|whisper --preset test --mode scripted --end-seconds 4"
  "scripted-f32.bin|whisper --preset test --mode scripted --ftype 0"
  "scripted-q8.bin|whisper --preset test --mode scripted --ftype 7 --end-seconds 4"
  "vad-speech.bin|vad --speech"
  "vad-silent.bin|vad --silent")
set(whisper_model_files)
foreach(spec ${whisper_models})
  string(REPLACE "|" ";" parts "${spec}")
  list(GET parts 0 file)
  list(GET parts 1 arguments)
  separate_arguments(arguments UNIX_COMMAND "${arguments}")
  add_custom_command(OUTPUT ${whisper_fixtures}/${file}
    COMMAND ${TALLOWMERE_PYTHON3} ${whisper_generator} ${arguments} ${whisper_fixtures}/${file}
    DEPENDS ${whisper_generator}
    COMMENT "Generating test model ${file}")
  list(APPEND whisper_model_files ${whisper_fixtures}/${file})
endforeach()
add_custom_target(whisper_test_models DEPENDS ${whisper_model_files})
tallowmere_test_runs_with(${target_name} whisper_test_models)
# Each runs whisper.cpp on the generated models for tens of seconds.
set(tests_cost 60)
