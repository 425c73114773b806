// The check a Whisper model file passes before whisper.cpp is given it: whisper.cpp
// trusts the file's header and aborts the process on values it does not expect, so
// every field it reads, and every tensor, is checked here first without loading.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace transcribe::model_file {

// What a file that passed says about itself.
struct WhisperFileInfo {
  std::uint64_t length = 0;  // bytes, exactly what the header and the tensors declare
  int ftype = 0;             // as stored, quantization version included
  int n_audio_layer = 0;
  int n_text_layer = 0;
  int n_audio_state = 0;
};

// Walks the header, the mel filters, the vocabulary and every tensor header, skipping
// the tensor data: the file must hold exactly the tensors the linked whisper.cpp builds
// for these hyperparameters, each with its shape and type, ending exactly at the end
// of the file. The error says what is wrong ("bad magic", "unsupported weight type 5",
// "the file ends inside tensor decoder.ln.bias", ...).
std::expected<WhisperFileInfo, std::string> check_whisper_model(const std::filesystem::path& path);

// The same walk for the Silero voice-activity model, whose layout whisper.cpp fixes.
std::expected<void, std::string> check_vad_model(const std::filesystem::path& path);

}  // namespace transcribe::model_file
