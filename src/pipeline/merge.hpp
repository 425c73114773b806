// Turning the microphone and system-audio transcripts of a capture into one conversation.
#pragma once

#include <string_view>

#include "transcribe/contract.hpp"

namespace pipeline::merge {

// "You", "Others", "File".
std::string_view speaker_label(audio::contract::AudioSource source);

// Marks every segment with the source and its speaker; a result without segments
// but with text gets one segment holding that text.
transcribe::contract::TranscriptionResult label_capture_result(transcribe::contract::TranscriptionResult result,
                                                               audio::contract::AudioSource source);

// The segments of both in time order (the microphone first on equal starts) and a
// text of "Speaker: text" lines; the engine is the microphone result's.
transcribe::contract::TranscriptionResult merge_capture_results(transcribe::contract::TranscriptionResult mic,
                                                                transcribe::contract::TranscriptionResult system);

}  // namespace pipeline::merge
