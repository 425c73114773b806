# The live-subtitle code lives in the desktop app's library; the real program runs too.
target_link_libraries(${target_name} PRIVATE tallowmere_app)
tallowmere_test_runs_with(${target_name} tallowmere-system-audio)
