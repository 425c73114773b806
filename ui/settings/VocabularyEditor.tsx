// The vocabulary: pairs of misheard text and correction, committed when a field loses the focus.
import { useState } from 'react';
import type { AppSettings, VocabularyEntry } from '../shared';
import { saverOf } from './controls';

export interface VocabularyEditorProps {
  vocabulary: VocabularyEntry[];
  updateSettings: (partial: Partial<AppSettings>) => Promise<void>;
  saving: boolean;
}

/** What is saved: the rows whose `from` is not blank, in order and as typed. */
export function committedVocabulary(rows: readonly VocabularyEntry[]): VocabularyEntry[] {
  return rows.filter((row) => row.from.trim() !== '').map((row) => ({ from: row.from, to: row.to }));
}

// While a save runs the fields are read-only rather than disabled: disabling the focused field would
// take the focus away from someone who just moved from the misheard text to its correction.
export function VocabularyEditor({ vocabulary, updateSettings, saving }: VocabularyEditorProps) {
  const [rows, setRows] = useState<VocabularyEntry[]>(vocabulary);
  const [shown, setShown] = useState(vocabulary);

  // A replaced held list (after any successful save) replaces the rows and drops unsaved edits. Done
  // while rendering, so no keystroke lands in the old rows between the save and the replacement.
  if (shown !== vocabulary) {
    setShown(vocabulary);
    setRows(vocabulary);
  }

  const save = saverOf({ updateSettings });
  const commit = (next: readonly VocabularyEntry[]) => {
    save({ vocabulary: committedVocabulary(next) }, 'the vocabulary');
  };
  const edit = (index: number, change: Partial<VocabularyEntry>) =>
    setRows((current) => current.map((row, i) => (i === index ? { ...row, ...change } : row)));

  const field = (index: number, key: keyof VocabularyEntry, label: string) => (
    <input
      className="settings-input"
      type="text"
      placeholder={label}
      aria-label={label}
      value={rows[index][key]}
      readOnly={saving}
      aria-disabled={saving}
      onChange={(event) => edit(index, { [key]: event.target.value })}
      onBlur={() => commit(rows)}
    />
  );

  return (
    <div className="settings-field vocabulary">
      <span className="settings-label">Vocabulary</span>
      <p className="settings-line">
        Fix words the model keeps getting wrong (product names, jargon). Applied to every transcription.
      </p>
      <div className="vocabulary-rows">
        {rows.map((_, index) => (
          // Rows are identified by their position.
          <div className="vocabulary-row" key={index}>
            {field(index, 'from', 'Misheard text')}
            <span className="vocabulary-arrow" aria-hidden="true">
              →
            </span>
            {field(index, 'to', 'Correction')}
            <button
              type="button"
              className="vocabulary-remove"
              aria-label="Remove entry"
              disabled={saving}
              // Keeps the focus in the field, so its blur does not start a save that disables this button
              // before the click lands.
              onMouseDown={(event) => event.preventDefault()}
              onClick={() => commit(rows.filter((_, i) => i !== index))}
            >
              ×
            </button>
          </div>
        ))}
      </div>
      <button
        type="button"
        className="vocabulary-add"
        disabled={saving}
        onMouseDown={(event) => event.preventDefault()}
        onClick={() => setRows((current) => [...current, { from: '', to: '' }])}
      >
        Add word
      </button>
    </div>
  );
}
