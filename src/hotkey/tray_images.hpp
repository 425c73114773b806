// The three tray images of dictation, embedded PNGs of 36 x 36 with transparency.
#pragma once

#include <cstdint>
#include <span>

namespace hotkey::tray_images {

std::span<const std::uint8_t> idle();
std::span<const std::uint8_t> recording();
std::span<const std::uint8_t> transcribing();

}  // namespace hotkey::tray_images
