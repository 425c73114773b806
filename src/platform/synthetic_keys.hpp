// Synthesised key presses for the application that has the keyboard focus. The
// XTest implementation lives in platform/desktop; any thread may call it.
#pragma once

#include <expected>
#include <string>

namespace platform::keys {

class SyntheticKeys {
 public:
  virtual ~SyntheticKeys() = default;
  // Ctrl+V, after releasing every modifier the user still holds, so that it is not
  // seen as Ctrl+Alt+V while the dictation shortcut's Alt is down.
  virtual std::expected<void, std::string> paste() = 0;
};

}  // namespace platform::keys
