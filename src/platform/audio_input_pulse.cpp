// The audio input host on the PulseAudio server (libpulse's threaded main loop).
// Device names are the sources' descriptions, as a user sees them in the sound
// settings. Monitors of outputs are not inputs: they would record the speakers.
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include <pulse/pulseaudio.h>

#include "platform/audio_input.hpp"

namespace platform::audio_input {

std::string_view short_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "I8";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
    case SampleFormat::I64: return "I64";
    case SampleFormat::U8: return "U8";
    case SampleFormat::U16: return "U16";
    case SampleFormat::U32: return "U32";
    case SampleFormat::U64: return "U64";
    case SampleFormat::F32: return "F32";
    case SampleFormat::F64: return "F64";
  }
  return "?";
}

namespace {

// How long one exchange with the sound server may take. A local server answers in
// milliseconds; a stopped or hung one answers nothing, and libpulse alone would wait
// 30 s for every exchange a start makes.
constexpr pa_usec_t kServerTimeout = 5 * PA_USEC_PER_SEC;
constexpr std::string_view kServerTimeoutText = "the sound server did not answer within 5 seconds";

// The text of the exception being handled, for a callback that must not let it
// unwind into the C library that called it.
std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown error";
  }
}

// Holds the main-loop lock for a scope.
class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One connection to the server, shared by the host, its devices and their streams.
class Connection {
 public:
  static std::expected<std::shared_ptr<Connection>, std::string> open() {
    auto connection = std::shared_ptr<Connection>(new Connection());
    connection->loop_ = pa_threaded_mainloop_new();
    if (!connection->loop_) return std::unexpected(std::string("could not create the main loop"));
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Tallowmere");
    if (!connection->context_) return std::unexpected(std::string("could not create a context"));
    pa_context_set_state_callback(connection->context_, &Connection::on_state, connection->loop_);
    if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(std::string(pa_strerror(pa_context_errno(connection->context_))));
    }
    if (pa_threaded_mainloop_start(connection->loop_) < 0) {
      return std::unexpected(std::string("could not start the main loop"));
    }
    connection->started_ = true;
    LoopLock lock(connection->loop_);
    auto settled = [context = connection->context_] {
      pa_context_state_t state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    };
    if (!connection->wait_until(settled) || pa_context_get_state(connection->context_) != PA_CONTEXT_READY) {
      return std::unexpected(connection->last_error());
    }
    return connection;
  }

  ~Connection() {
    if (context_) {
      if (started_) {
        LoopLock lock(loop_);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
      } else {
        pa_context_disconnect(context_);
      }
    }
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string last_error() const {
    if (timed_out_) return std::string(kServerTimeoutText);
    return pa_strerror(pa_context_errno(context_));
  }

  // Waits, with the loop lock held, until `settled()` holds; false when the server
  // has not answered within kServerTimeout. After one time-out every later wait on
  // this connection fails at once, so a start that needs several answers from a
  // stopped server still ends after one time-out.
  template <class Settled>
  bool wait_until(const Settled& settled) {
    if (timed_out_) return false;
    Deadline deadline{loop_};
    pa_time_event* timer = pa_context_rttime_new(context_, pa_rtclock_now() + kServerTimeout, &Connection::on_deadline,
                                                 &deadline);
    while (!settled() && !deadline.passed) pa_threaded_mainloop_wait(loop_);
    // Freed under the loop lock, so the callback can no longer run on `deadline`.
    if (timer) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    if (settled()) return true;
    timed_out_ = true;
    return false;
  }

  // Waits, with the loop lock held, until `op` has finished, the server is gone or
  // the server has not answered in time.
  bool wait_for(pa_operation* op) {
    if (!op) return false;
    auto settled = [this, op] {
      return pa_operation_get_state(op) != PA_OPERATION_RUNNING || !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
    };
    (void)wait_until(settled);
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }

 private:
  struct Deadline {
    pa_threaded_mainloop* loop = nullptr;
    bool passed = false;
  };

  Connection() = default;
  static void on_state(pa_context*, void* loop) noexcept { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
  static void on_deadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* deadline_ptr) noexcept {
    auto* deadline = static_cast<Deadline*>(deadline_ptr);
    deadline->passed = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool timed_out_ = false;
};

struct SourceInfo {
  std::string id;           // the server's source name
  std::string description;  // what the user sees
  pa_sample_spec spec{};
};

// The formats the capture takes natively; any other is converted by the server.
SampleFormat native_format(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::I16;
    default:
      return SampleFormat::F32;
  }
}

class PulseStream final : public InputStream {
 public:
  PulseStream(std::shared_ptr<Connection> connection, StreamCallbacks callbacks, std::size_t sample_bytes)
      : connection_(std::move(connection)), callbacks_(std::move(callbacks)), sample_bytes_(sample_bytes) {}

  ~PulseStream() override {
    if (!stream_) return;
    LoopLock lock(connection_->loop());
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  std::expected<void, std::string> connect(const SourceInfo& source, const pa_sample_spec& spec) {
    LoopLock lock(connection_->loop());
    stream_ = pa_stream_new(connection_->context(), "Tallowmere microphone", &spec, nullptr);
    if (!stream_) return std::unexpected(connection_->last_error());
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    // The server's default fragment for recording is about two seconds; ask for
    // 20 ms so the drain thread and the level see the audio promptly.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20 * PA_USEC_PER_MSEC, &spec));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.id.c_str(), &attr, flags) < 0) {
      return std::unexpected(connection_->last_error());
    }
    auto settled = [stream = stream_] {
      pa_stream_state_t state = pa_stream_get_state(stream);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    };
    if (!connection_->wait_until(settled) || pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(connection_->last_error());
    }
    ready_ = true;
    return {};
  }

  std::expected<void, std::string> play() override {
    LoopLock lock(connection_->loop());
    if (!connection_->wait_for(pa_stream_cork(stream_, 0, &PulseStream::on_success, connection_->loop()))) {
      return std::unexpected(connection_->last_error());
    }
    return {};
  }

 private:
  static void on_success(pa_stream*, int, void* loop) noexcept { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }

  // Reports a stream error once; nothing the owner's callback throws gets past here.
  void report(std::string_view message) noexcept {
    if (reported_) return;
    reported_ = true;
    try {
      if (callbacks_.error) callbacks_.error(message);
    } catch (...) {
      // The owner's handler failed while told of a failure: nothing more to tell.
    }
  }

  // Called by libpulse (C): no exception may leave them.
  static void on_state(pa_stream* stream, void* self_ptr) noexcept {
    auto* self = static_cast<PulseStream*>(self_ptr);
    pa_threaded_mainloop_signal(self->connection_->loop(), 0);
    pa_stream_state_t state = pa_stream_get_state(stream);
    // Once running, a failed or ended stream means the device or the server went away.
    if (self->ready_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)) {
      int code = pa_context_errno(self->connection_->context());
      self->report(code == PA_ERR_KILLED || code == PA_OK || code == PA_ERR_NOENTITY
                       ? std::string_view("The requested device is no longer available.")
                       : std::string_view(pa_strerror(code)));
    }
  }

  static void on_read(pa_stream* stream, std::size_t, void* self_ptr) noexcept {
    auto* self = static_cast<PulseStream*>(self_ptr);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is skipped; the server reports it as a null pointer. After
      // the owner's callback failed, the stream only drops what arrives.
      if (data && self->callbacks_.data && !self->failed_) {
        try {
          self->callbacks_.data(InputBuffer{data, bytes / self->sample_bytes_});
        } catch (...) {
          self->failed_ = true;
          std::string text;
          try {
            text = "the audio callback failed: " + current_exception_text();
          } catch (...) {
          }
          self->report(text.empty() ? std::string_view("the audio callback failed") : std::string_view(text));
        }
      }
      pa_stream_drop(stream);
    }
  }

  std::shared_ptr<Connection> connection_;
  StreamCallbacks callbacks_;
  std::size_t sample_bytes_;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
  bool reported_ = false;
  bool failed_ = false;
};

class PulseDevice final : public InputDevice {
 public:
  PulseDevice(std::shared_ptr<Connection> connection, SourceInfo info)
      : connection_(std::move(connection)), info_(std::move(info)) {}

  std::expected<std::string, std::string> name() const override { return info_.description; }

  std::expected<InputConfig, std::string> default_input_config() const override {
    if (!pa_sample_spec_valid(&info_.spec)) return std::unexpected(std::string("invalid sample format"));
    return InputConfig{info_.spec.channels, info_.spec.rate, native_format(info_.spec.format)};
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                              StreamCallbacks callbacks) override {
    pa_sample_spec spec{};
    switch (config.format) {
      case SampleFormat::I16: spec.format = PA_SAMPLE_S16NE; break;
      case SampleFormat::F32: spec.format = PA_SAMPLE_FLOAT32NE; break;
      default:
        return std::unexpected("sample format " + std::string(short_name(config.format)) + " is not supported");
    }
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return std::unexpected(std::string("invalid sample format"));
    auto stream = std::make_unique<PulseStream>(connection_, std::move(callbacks), pa_sample_size(&spec));
    auto connected = stream->connect(info_, spec);
    if (!connected) return std::unexpected(connected.error());
    return stream;
  }

 private:
  std::shared_ptr<Connection> connection_;
  SourceInfo info_;
};

struct SourceQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::vector<SourceInfo> sources;
  std::optional<std::string> failure;  // what the collecting callback could not keep
};

// Called by libpulse (C): an allocation failure is kept for the caller, not thrown.
// A monitor source is passed over, by name as well as in the list.
void collect_source(pa_context*, const pa_source_info* info, int eol, void* query_ptr) noexcept {
  auto* query = static_cast<SourceQuery*>(query_ptr);
  if (eol == 0 && info && info->monitor_of_sink == PA_INVALID_INDEX && !query->failure) {
    try {
      query->sources.push_back(
          {info->name ? info->name : "", info->description ? info->description : "", info->sample_spec});
    } catch (...) {
      query->failure = "could not list the sources";
    }
  }
  if (eol != 0) pa_threaded_mainloop_signal(query->loop, 0);
}

struct ServerQuery {
  pa_threaded_mainloop* loop = nullptr;
  std::optional<std::string> default_source;
};

void collect_server(pa_context*, const pa_server_info* info, void* query_ptr) noexcept {
  auto* query = static_cast<ServerQuery*>(query_ptr);
  try {
    if (info && info->default_source_name && *info->default_source_name) query->default_source = info->default_source_name;
  } catch (...) {
    query->default_source.reset();  // as if the server named none
  }
  pa_threaded_mainloop_signal(query->loop, 0);
}

class PulseHost final : public AudioHost {
 public:
  explicit PulseHost(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override {
    SourceQuery query{connection_->loop(), {}};
    {
      LoopLock lock(connection_->loop());
      if (!connection_->wait_for(pa_context_get_source_info_list(connection_->context(), collect_source, &query))) {
        return std::unexpected(connection_->last_error());
      }
    }
    if (query.failure) return std::unexpected(*query.failure);
    std::vector<std::unique_ptr<InputDevice>> devices;
    for (auto& source : query.sources) devices.push_back(std::make_unique<PulseDevice>(connection_, std::move(source)));
    return devices;
  }

  std::unique_ptr<InputDevice> default_input_device() override {
    LoopLock lock(connection_->loop());
    ServerQuery server{connection_->loop(), {}};
    if (!connection_->wait_for(pa_context_get_server_info(connection_->context(), collect_server, &server)) ||
        !server.default_source) {
      return nullptr;
    }
    SourceQuery query{connection_->loop(), {}};
    if (!connection_->wait_for(pa_context_get_source_info_by_name(connection_->context(), server.default_source->c_str(),
                                                                  collect_source, &query)) ||
        query.sources.empty() || query.failure) {
      return nullptr;
    }
    return std::make_unique<PulseDevice>(connection_, std::move(query.sources.front()));
  }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

std::expected<std::unique_ptr<AudioHost>, std::string> default_host() {
  auto connection = Connection::open();
  if (!connection) return std::unexpected(connection.error());
  return std::make_unique<PulseHost>(std::move(*connection));
}

}  // namespace platform::audio_input
