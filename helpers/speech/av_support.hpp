// Small pieces of FFmpeg use shared by the decoder and the buffer converter.
#pragma once

#include <string>

extern "C" {
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

namespace apple_speech {

// FFmpeg's text for an error code.
inline std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct SwrDeleter {
  void operator()(SwrContext* context) const { swr_free(&context); }
};

}  // namespace apple_speech
