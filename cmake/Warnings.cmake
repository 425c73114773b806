# Compile options for our own targets (never for whisper.cpp / ggml).
# Our targets are built in batches of eight sources per compiler run (the standard
# library, JSON and test headers are read once per batch, not once per file): a
# name private to one source file must not clash with another file's in its folder.
option(TALLOWMERE_UNITY "Compile our sources in batches (set OFF to build file by file)" ON)
function(tallowmere_target_defaults target)
  if(TALLOWMERE_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  # -Wno-restrict: GCC 12 at -O3 warns falsely on chains of std::string additions.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers -Wno-restrict)
  if(TALLOWMERE_SANITIZE)
    # No vptr check: JavaScriptCore, built without the sanitizers, releases its objects through our
    # instrumented copy of std::shared_ptr, whose type check cannot see its types and reports them.
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                           -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
endfunction()
