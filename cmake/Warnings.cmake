# Compile options for our own targets (never for whisper.cpp / ggml).
function(tallowmere_target_defaults target)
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
