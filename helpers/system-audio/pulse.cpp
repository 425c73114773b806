// PulseAudio connection, device look-up and record streams over a plain pa_mainloop.
#include "pulse.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <pulse/pulseaudio.h>

namespace sysaudio::pulse {
namespace {

using Clock = std::chrono::steady_clock;

std::string context_error(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// Both states are final: a context that reaches either never becomes ready again, so callers stop
// waiting.
bool context_failed(pa_context* context) {
  auto state = pa_context_get_state(context);
  return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(std::chrono::milliseconds timeout) {
  // Owned from the start, so each early return below runs the destructor, which copes with a loop
  // or context that is still null.
  std::unique_ptr<Connection> connection(new Connection());
  connection->loop_ = pa_mainloop_new();
  if (!connection->loop_) return std::unexpected(std::string("could not create the event loop"));
  connection->context_ = pa_context_new(pa_mainloop_get_api(connection->loop_), "tallowmere-system-audio");
  if (!connection->context_) return std::unexpected(std::string("could not create the sound server context"));
  pa_context* context = connection->context_;
  // A missing server is an answer here, never a reason to start one.
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return std::unexpected(context_error(context));
  }
  // Connecting only starts here and finishes while the loop runs. Failure also counts as done, so
  // a refused connection returns at once with its reason instead of using up the timeout.
  bool ready = connection->wait_until(
      [context] { return pa_context_get_state(context) == PA_CONTEXT_READY || context_failed(context); }, timeout);
  if (pa_context_get_state(context) == PA_CONTEXT_READY) return connection;
  if (!ready) return std::unexpected(std::string("the sound server did not answer in time"));
  return std::unexpected(context_error(context));
}

// The context works through the loop's API, so it has to be released before the loop is freed.
Connection::~Connection() {
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_mainloop_free(loop_);
}

bool Connection::iterate(std::chrono::milliseconds timeout) {
  // libpulse takes microseconds as an int: 100 ms becomes 100000, and anything beyond roughly 35
  // minutes would not fit.
  if (pa_mainloop_prepare(loop_, static_cast<int>(timeout.count() * 1000)) < 0) return false;
  if (pa_mainloop_poll(loop_) < 0) {
    // A signal interrupting the poll is not a failure of the loop.
    if (errno != EINTR) return false;
  }
  // Dispatch runs the callbacks, so query results and samples are delivered on the caller's
  // thread, inside this call.
  if (pa_mainloop_dispatch(loop_) < 0) return false;
  return !context_failed(context_);
}

std::string Connection::error_text() const { return context_error(context_); }

// Tests `done` before the clock, so a condition that already holds succeeds even with a zero
// timeout.
bool Connection::wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // Waits in slices of at most 100 ms, so 250 ms runs as 100, 100 and 50 unless events come
    // sooner. After a lost connection `done` gets one last look, because a predicate may accept
    // failure as its answer, as the one in `open` does.
    if (!iterate(std::min(left, std::chrono::milliseconds(100))) && context_failed(context_)) return done();
  }
  return true;
}

std::expected<Devices, std::string> Connection::devices(std::chrono::milliseconds timeout) {
  struct Query {
    Devices devices;
    bool done = false;
    bool sink_missing = false;
  } query;
  // Drives one request to its end. The timeout applies to each request, so the two look-ups
  // together may take twice as long.
  auto run = [&](pa_operation* operation) -> std::expected<void, std::string> {
    if (!operation) return std::unexpected(context_error(context_));
    bool finished = wait_until([&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, timeout);
    // The callbacks write into `query` on this stack frame. Cancelling a request that timed out
    // keeps a late reply from writing there after the function has returned.
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
    // Losing the connection also ends the operation, so `finished` alone does not prove that an
    // answer came.
    if (context_failed(context_)) return std::unexpected(context_error(context_));
    if (!finished) return std::unexpected(std::string("the sound server did not answer in time"));
    return {};
  };

  auto server = run(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* data) noexcept {
        auto* q = static_cast<Query*>(data);
        try {
          if (info) {
            if (info->default_sink_name) q->devices.default_sink = info->default_sink_name;
            if (info->default_source_name) q->devices.default_source = info->default_source_name;
          }
        } catch (...) {
          q->devices = {};  // as if the server named nothing
        }
      },
      &query));
  if (!server) return std::unexpected(server.error());
  // Without a default sink there is no monitor to ask for; a default source found above is still
  // returned.
  if (query.devices.default_sink.empty()) return query.devices;

  auto sink = run(pa_context_get_sink_info_by_name(
      context_, query.devices.default_sink.c_str(),
      [](pa_context*, const pa_sink_info* info, int eol, void* data) noexcept {
        auto* q = static_cast<Query*>(data);
        // A negative `eol` reports a failed look-up. The closing call of a successful one has a
        // positive `eol` and a null `info`, hence the check below.
        if (eol < 0) q->sink_missing = true;
        try {
          if (info && info->monitor_source_name) q->devices.monitor_source = info->monitor_source_name;
        } catch (...) {
          q->devices.monitor_source.clear();
        }
      },
      &query));
  if (!sink) return std::unexpected(sink.error());
  // The server named a sink but could not describe it, so it is reported as absent; the default
  // source stays.
  if (query.sink_missing) query.devices.default_sink.clear();
  return query.devices;
}

std::expected<std::unique_ptr<RecordStream>, std::string> RecordStream::open(Connection& connection,
                                                                             const std::string& source_name,
                                                                             const std::string& stream_name,
                                                                             SampleHandler on_samples,
                                                                             std::chrono::milliseconds timeout) {
  std::unique_ptr<RecordStream> stream(new RecordStream());
  // A plain pointer: the connection must outlive the stream, since `failure` reads its error text.
  stream->connection_ = &connection;
  stream->on_samples_ = std::move(on_samples);
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSampleRate, 1};
  stream->stream_ = pa_stream_new(connection.context(), stream_name.c_str(), &spec, nullptr);
  if (!stream->stream_) return std::unexpected(connection.error_text());
  // The callback keeps the object's heap address, which stays the same when the unique_ptr is
  // moved to the caller.
  pa_stream_set_read_callback(stream->stream_, &RecordStream::on_read, stream.get());

  // Fragments of 20 ms keep the start time and the stop close to the truth.
  pa_buffer_attr attributes;
  // All bits set means "server's choice" in each field, so only the fragment size is dictated: 320
  // samples of 4 bytes, 1280 bytes.
  std::memset(&attributes, 0xff, sizeof attributes);
  attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(20'000, &spec));
  if (pa_stream_connect_record(stream->stream_, source_name.c_str(), &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
    return std::unexpected(connection.error_text());
  }
  auto deadline = Clock::now() + timeout;
  while (true) {
    // State is read before the deadline, so a stream that became ready during the last slice still
    // counts.
    auto state = pa_stream_get_state(stream->stream_);
    if (state == PA_STREAM_READY) return stream;
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return std::unexpected(connection.error_text());
    if (Clock::now() >= deadline) return std::unexpected(std::string("the sound server did not open the stream in time"));
    if (!connection.iterate(std::chrono::milliseconds(100))) return std::unexpected(connection.error_text());
  }
}

RecordStream::~RecordStream() {
  if (stream_) {
    // Cleared first, because libpulse may hold its own reference to the stream past the unref and
    // would then call back into a destroyed object.
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    if (pa_stream_get_state(stream_) == PA_STREAM_READY) pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }
}

std::optional<std::string> RecordStream::failure() const {
  // A throwing handler leaves the server's stream healthy and `iterate` returning true, so this is
  // the only place it shows.
  if (handler_failure_) return handler_failure_;
  auto state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) return connection_->error_text();
  return std::nullopt;
}

void RecordStream::on_read(pa_stream* stream, std::size_t, void* data) noexcept {
  auto* self = static_cast<RecordStream*>(data);
  // The newest sample waiting was heard about now, so the waiting amount dates the
  // older ones; the source's own latency of a few milliseconds is left out.
  std::size_t waiting = pa_stream_readable_size(stream);
  if (waiting == static_cast<std::size_t>(-1)) return;
  while (pa_stream_readable_size(stream) > 0) {
    const void* bytes = nullptr;
    std::size_t length = 0;
    // Zero length means nothing is buffered, and there is nothing to drop. A hole differs: null
    // `bytes` with a positive length.
    if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0) return;
    // After a failure the buffer is still drained, but the handler is not called again.
    if (self->handler_failure_) {
      pa_stream_drop(stream);
      continue;
    }
    try {
      std::size_t count = length / sizeof(float);
      self->scratch_.resize(count);
      if (bytes) {
        std::memcpy(self->scratch_.data(), bytes, count * sizeof(float));
      } else {
        // A hole in the stream: silence keeps the timeline intact.
        std::fill(self->scratch_.begin(), self->scratch_.end(), 0.0f);
      }
      // Dropped once copied and before the handler runs, so a throw there cannot leave the same
      // fragment to be read again.
      pa_stream_drop(stream);
      // With 2560 bytes waiting in two 1280-byte fragments, the first is 640 samples, or 40 ms,
      // old; the subtraction below then gives 20 ms for the second.
      auto age =
          std::chrono::nanoseconds(static_cast<std::int64_t>(waiting / sizeof(float)) * 1'000'000'000 / kSampleRate);
      waiting = waiting > length ? waiting - length : 0;
      if (count > 0 && self->on_samples_) self->on_samples_(self->scratch_, age);
    } catch (const std::exception& error) {
      if (!self->handler_failure_) self->handler_failure_.emplace(std::string("the sample handler failed: ") + error.what());
      return;
    } catch (...) {
      if (!self->handler_failure_) self->handler_failure_.emplace("the sample handler failed");
      return;
    }
  }
}

}  // namespace sysaudio::pulse
