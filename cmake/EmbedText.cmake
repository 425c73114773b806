# Writes a C++ source defining `std::string_view NAMESPACE::FUNCTION()` that returns
# the text of FILE, re-run whenever FILE changes.
function(tallowmere_embed_text output namespace function file)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} TEXT)
  string(FIND "${TEXT}" ")embedded\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${file} contains the raw-string delimiter")
  endif()
  file(CONFIGURE OUTPUT ${output} CONTENT
"// Generated from ${file}; do not edit.
#include <string_view>
namespace ${namespace} {
std::string_view ${function}() {
  static constexpr std::string_view text = R\"embedded(@TEXT@)embedded\";
  return text;
}
}  // namespace ${namespace}
" @ONLY)
endfunction()
