// The sections of the settings window, in order; a window always opens on General.
export const SETTINGS_TABS = [
  { id: 'general', label: 'General' },
  { id: 'transcription', label: 'Transcription' },
  { id: 'dictation', label: 'Dictation' },
  { id: 'subtitles', label: 'Subtitles' },
] as const;

export type SettingsTab = (typeof SETTINGS_TABS)[number]['id'];
