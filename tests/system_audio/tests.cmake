tallowmere_test_runs_with(${target_name} tallowmere-system-audio)
# The program's translation pieces are tested on their own too.
target_sources(${target_name} PRIVATE ${CMAKE_SOURCE_DIR}/helpers/system-audio/apertium.cpp
                                      ${CMAKE_SOURCE_DIR}/helpers/system-audio/translator.cpp)
target_include_directories(${target_name} PRIVATE ${CMAKE_SOURCE_DIR}/helpers/system-audio)
