// Turning the microphone and system-audio transcripts of a capture into one conversation.
#pragma once

#include <string_view>

#include "records/transcription.hpp"

namespace pipeline::merge {

// "You", "Others", "File".
std::string_view speaker_label(audio::contract::AudioSource source);

// Marks every segment with the source and its speaker; a result without segments
// but with text gets one segment holding that text.
records::TranscriptionResult label_capture_result(records::TranscriptionResult result,
                                                               audio::contract::AudioSource source);

// The segments of both in time order (the microphone first on equal starts) and a
// text of "Speaker: text" lines; the engine is the microphone result's.
records::TranscriptionResult merge_capture_results(records::TranscriptionResult mic,
                                                                records::TranscriptionResult system);

}  // namespace pipeline::merge
