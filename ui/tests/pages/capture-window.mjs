// What the capture window's page tests share: the answers of a quiet native side and a few steps.
import { fixture, value } from '../harness/index.mjs';

export const SCREEN = { width: 800, height: 600 };

/** A model loaded, ffmpeg present, nothing recording, nothing to recover. */
export function quietCommands(overrides = {}) {
  return {
    get_app_status: value(fixture('app-status')),
    is_ffmpeg_available: value(true),
    get_recoverable_captures: value([]),
    get_live_subtitle_status: value(false),
    get_capture_recording_status: value({ isRecording: false, micStartedAt: null }),
    get_system_audio_capture_status: value(fixture('system-audio-status')),
    get_session_previews: value([]),
    ...overrides,
  };
}

export const jobEvent = (type, jobId, fields = {}) => ({ type, jobId, ...fields });

/** Texts of the banner's buttons, in order. */
export async function bannerButtons(p) {
  return p.page.getByRole('region', { name: 'Transcription job' }).getByRole('button').allInnerTexts();
}
