// What the linked whisper.cpp build says about itself.
#pragma once

#include <string>

namespace transcribe::whisper_info {

// whisper.cpp's version text ("1.9.1").
std::string version();
// The CPU features the ggml build uses ("AVX = 1 | ...").
std::string system_info();

}  // namespace transcribe::whisper_info
