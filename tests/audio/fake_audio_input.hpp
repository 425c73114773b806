// A scripted audio host for capture tests: devices with chosen configurations and
// failures, and a live stream the test feeds buffers and errors into.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_input.hpp"

namespace test_support {

// Stands in for the platform's audio layer so that a test decides what capture code sees. The
// factory makes a host, the host makes devices from the test's list, and a device makes streams;
// all of them share one backend through shared pointers. Building a stream parks its callbacks in
// the backend, a successful play makes them live, and destroying the stream clears them. Buffers
// and errors sent by the test reach the capture only between those last two steps.
struct FakeDevice {
  std::string name;
  platform::audio_input::InputConfig config;
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> play_error;
};

// Shared by the host the capture creates and by the test.
class FakeAudioBackend : public std::enable_shared_from_this<FakeAudioBackend> {
 public:
  std::vector<FakeDevice> devices;
  // Index into devices; nullopt, or an index past the end, means there is no default device.
  std::optional<std::size_t> default_device = 0;
  std::optional<std::string> devices_error;
  std::optional<std::string> host_error;
  // Runs inside every stream's start, before it plays: a device that is slow to start.
  std::function<void()> before_play;

  // The backend must already be owned by a shared_ptr, since shared_from_this throws
  // std::bad_weak_ptr otherwise.
  platform::audio_input::HostFactory factory();

  // Delivers one buffer to the live stream, as the device's thread would; false
  // when no stream is playing.
  template <class T>
  bool deliver(const std::vector<T>& samples) {
    std::lock_guard lock(mutex_);
    if (!live_ || !live_->data) return false;
    // The callback runs on the caller's thread with mutex_ held, so it must not call back into the
    // backend or destroy the stream, which would lock the same mutex again. The buffer only points
    // into samples.
    live_->data(platform::audio_input::InputBuffer{samples.data(), samples.size()});
    return true;
  }
  bool fail(std::string_view message) {
    std::lock_guard lock(mutex_);
    if (!live_ || !live_->error) return false;
    live_->error(message);
    return true;
  }
  bool playing() const {
    std::lock_guard lock(mutex_);
    return live_.has_value();
  }
  // The configuration and device of the last stream built.
  std::optional<platform::audio_input::InputConfig> built_config;
  std::string built_device;

 private:
  friend class FakeStream;
  friend class FakeInputDevice;
  mutable std::mutex mutex_;
  // Set from a successful play until the stream is destroyed; built_ holds the callbacks between
  // build and play.
  std::optional<platform::audio_input::StreamCallbacks> live_;
  std::optional<platform::audio_input::StreamCallbacks> built_;
};

class FakeStream final : public platform::audio_input::InputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioBackend> backend, std::optional<std::string> play_error)
      : backend_(std::move(backend)), play_error_(std::move(play_error)) {}
  // Waits for a delivery in progress, so no callback runs once the stream is gone.
  ~FakeStream() override {
    std::lock_guard lock(backend_->mutex_);
    backend_->live_.reset();
    backend_->built_.reset();
  }
  std::expected<void, std::string> play() override {
    // Runs before mutex_ is taken, so a slow hook does not block deliver or playing, which still
    // report no live stream.
    if (backend_->before_play) backend_->before_play();
    if (play_error_) return std::unexpected(*play_error_);
    std::lock_guard lock(backend_->mutex_);
    backend_->live_ = std::move(backend_->built_);
    return {};
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
  std::optional<std::string> play_error_;
};

class FakeInputDevice final : public platform::audio_input::InputDevice {
 public:
  FakeInputDevice(std::shared_ptr<FakeAudioBackend> backend, FakeDevice device)
      : backend_(std::move(backend)), device_(std::move(device)) {}
  std::expected<std::string, std::string> name() const override { return device_.name; }
  std::expected<platform::audio_input::InputConfig, std::string> default_input_config() const override {
    if (device_.config_error) return std::unexpected(*device_.config_error);
    return device_.config;
  }
  std::expected<std::unique_ptr<platform::audio_input::InputStream>, std::string> build_input_stream(
      const platform::audio_input::InputConfig& config, platform::audio_input::StreamCallbacks callbacks) override {
    // A refused build leaves built_config, built_device and the parked callbacks as they were.
    if (device_.build_error) return std::unexpected(*device_.build_error);
    backend_->built_config = config;
    backend_->built_device = device_.name;
    auto stream = std::make_unique<FakeStream>(backend_, device_.play_error);
    std::lock_guard lock(backend_->mutex_);
    backend_->built_ = std::move(callbacks);
    return stream;
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
  FakeDevice device_;
};

class FakeHost final : public platform::audio_input::AudioHost {
 public:
  explicit FakeHost(std::shared_ptr<FakeAudioBackend> backend) : backend_(std::move(backend)) {}
  std::expected<std::vector<std::unique_ptr<platform::audio_input::InputDevice>>, std::string> input_devices() override {
    if (backend_->devices_error) return std::unexpected(*backend_->devices_error);
    std::vector<std::unique_ptr<platform::audio_input::InputDevice>> out;
    // Each device gets its own copy of the entry, so later edits to devices affect only devices
    // handed out afterwards.
    for (const auto& device : backend_->devices) out.push_back(std::make_unique<FakeInputDevice>(backend_, device));
    return out;
  }
  std::unique_ptr<platform::audio_input::InputDevice> default_input_device() override {
    // With the default index 0 and an empty list, 0 >= 0 holds and the result is null.
    if (!backend_->default_device || *backend_->default_device >= backend_->devices.size()) return nullptr;
    return std::make_unique<FakeInputDevice>(backend_, backend_->devices[*backend_->default_device]);
  }

 private:
  std::shared_ptr<FakeAudioBackend> backend_;
};

// Defined after FakeHost because make_unique needs the complete type.
inline platform::audio_input::HostFactory FakeAudioBackend::factory() {
  return [self = shared_from_this()]() -> std::expected<std::unique_ptr<platform::audio_input::AudioHost>, std::string> {
    // Checked at each call, so a test can set or clear the error after handing out the factory.
    if (self->host_error) return std::unexpected(*self->host_error);
    return std::make_unique<FakeHost>(self);
  };
}

}  // namespace test_support
