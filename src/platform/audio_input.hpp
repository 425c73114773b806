// The audio input seam: a host with input devices, their default configuration,
// and streams that deliver interleaved samples to a real-time callback. The real
// host talks to the PulseAudio server; tests script a fake one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio_input {

enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I16", "F32", ...
std::string_view short_name(SampleFormat format);

struct InputConfig {
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 16000;
  SampleFormat format = SampleFormat::F32;
};

// One buffer as the device delivers it: `samples` interleaved values in the
// stream's format.
struct InputBuffer {
  const void* data = nullptr;
  std::size_t samples = 0;
};

struct StreamCallbacks {
  // Runs on the back end's real-time thread: must not block, lock or allocate.
  std::function<void(const InputBuffer&)> data;
  // Runs on a back-end thread with the back end's own message.
  std::function<void(std::string_view)> error;
};

// A built input stream; dropping it stops the device, and no callback runs after
// the destructor returns.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<std::string, std::string> name() const = 0;
  virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                      StreamCallbacks callbacks) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // Devices that support input, in the host's order.
  virtual std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() = 0;
  // The system's default input, or null when there is none.
  virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

using HostFactory = std::function<std::expected<std::unique_ptr<AudioHost>, std::string>()>;

// The PulseAudio server named by PULSE_SERVER, else the user's own.
std::expected<std::unique_ptr<AudioHost>, std::string> default_host();

}  // namespace platform::audio_input
