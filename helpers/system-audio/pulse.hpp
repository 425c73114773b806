// A single-threaded PulseAudio client: one connection, device look-ups and record
// streams of 32-bit float mono samples at 16 kHz, driven by the caller's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct pa_mainloop;
struct pa_context;
struct pa_stream;

namespace sysaudio::pulse {

inline constexpr std::uint32_t kSampleRate = 16000;

// Where the devices of the sound server are, as far as we need them.
struct Devices {
  std::string default_sink;    // empty when the server has none
  std::string monitor_source;  // the default sink's monitor; empty when missing
  std::string default_source;  // the microphone; empty when missing
};

class Connection {
 public:
  // Connects to the server the environment names (PULSE_SERVER, else the
  // default), never spawning one. The error is the server's reason.
  static std::expected<std::unique_ptr<Connection>, std::string> open(std::chrono::milliseconds timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<Devices, std::string> devices(std::chrono::milliseconds timeout);

  // Runs the event loop for at most `timeout`; false once the connection is lost
  // or the loop failed.
  bool iterate(std::chrono::milliseconds timeout);
  // The reason the connection was lost.
  std::string error_text() const;

  pa_context* context() const { return context_; }

 private:
  Connection() = default;
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

// One record stream. Samples arrive through `on_samples` from inside
// Connection::iterate, one call per buffer the server delivered, with how long ago
// the buffer's first sample was heard (estimated from what is waiting to be read).
class RecordStream {
 public:
  using SampleHandler = std::function<void(std::span<const float>, std::chrono::nanoseconds age)>;

  static std::expected<std::unique_ptr<RecordStream>, std::string> open(Connection& connection,
                                                                        const std::string& source_name,
                                                                        const std::string& stream_name,
                                                                        SampleHandler on_samples,
                                                                        std::chrono::milliseconds timeout);
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // The reason the stream failed, once it has (also when the sample handler threw:
  // the stream then takes nothing more).
  std::optional<std::string> failure() const;

 private:
  RecordStream() = default;
  // Called by libpulse (C): nothing may unwind out of it.
  static void on_read(pa_stream* stream, std::size_t bytes, void* self) noexcept;

  Connection* connection_ = nullptr;
  pa_stream* stream_ = nullptr;
  SampleHandler on_samples_;
  std::vector<float> scratch_;
  std::optional<std::string> handler_failure_;
};

}  // namespace sysaudio::pulse
