// Thin wrappers over whisper.cpp's self-description.
#include "transcribe/whisper_info.hpp"

#include <whisper.h>

namespace transcribe::whisper_info {

std::string version() { return whisper_version(); }

std::string system_info() { return whisper_print_system_info(); }

}  // namespace transcribe::whisper_info
