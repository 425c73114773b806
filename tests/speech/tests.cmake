# The speech tests run the real program.
tallowmere_test_runs_with(${target_name} tallowmere-apple-speech)
# The recogniser reads over 100 s of recordings in one of them.
set(tests_cost 100)
