// The three tray images of dictation, embedded PNGs of 36 x 36 with transparency.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace hotkey::tray_images {

std::span<const std::uint8_t> idle();
std::span<const std::uint8_t> recording();
std::span<const std::uint8_t> transcribing();

// The same three pictures as symbolic icons (src/hotkey/assets/NAME.svg), installed
// under these names in the hicolor theme's scalable/status folder.
inline constexpr std::string_view kIdleIconName = "org.tallowmere.Tallowmere-tray-idle-symbolic";
inline constexpr std::string_view kRecordingIconName = "org.tallowmere.Tallowmere-tray-recording-symbolic";
inline constexpr std::string_view kTranscribingIconName = "org.tallowmere.Tallowmere-tray-transcribing-symbolic";

}  // namespace hotkey::tray_images
