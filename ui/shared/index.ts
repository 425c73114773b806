// What the pages use of the shared module.
export { useSettings, type SettingsHook } from './useSettings';
export { useModelDownload, type ModelDownload, type DownloadState } from './useModelDownload';
export { ModelCardList, type ModelCardListProps } from './ModelCardList';
export { LanguagePicker, type LanguagePickerProps } from './LanguagePicker';
export { ShortcutEditor, type ShortcutEditorProps } from './ShortcutEditor';
export { formatHotkey } from './hotkey';
export { MODEL_SIZE_LABELS } from './models';
export { formatDuration } from './formatDuration';
export type * from './records';
