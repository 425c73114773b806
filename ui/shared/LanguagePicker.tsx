// A searchable list of the dictation languages behind a trigger button.
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import { AUTO_LANGUAGE, filterLanguages, languageDetail, languageOptions, type Language } from './languages';

export interface LanguagePickerProps {
  value: string | null;
  onChange: (code: string | null) => void | Promise<void>;
  disabled?: boolean;
  supportedCodes?: readonly string[];
}

const optionId = (language: Language) => `language-option-${language.code || 'auto'}`;

export function LanguagePicker({ value, onChange, disabled = false, supportedCodes }: LanguagePickerProps) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [highlight, setHighlight] = useState(0);
  const root = useRef<HTMLDivElement>(null);
  const search = useRef<HTMLInputElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const listId = useId();

  const options = useMemo(() => languageOptions(supportedCodes), [supportedCodes]);
  const filtered = useMemo(() => filterLanguages(options, query), [options, query]);
  const wanted = value ?? '';
  const selected = options.find((o) => o.code === wanted) ?? (supportedCodes ? null : AUTO_LANGUAGE);

  const close = () => {
    setOpen(false);
    setQuery('');
    setHighlight(0);
  };

  useEffect(() => {
    if (!open) return;
    const frame = requestAnimationFrame(() => search.current?.focus());
    return () => cancelAnimationFrame(frame);
  }, [open]);

  useEffect(() => {
    if (!open) return;
    list.current?.querySelector('[data-highlighted="true"]')?.scrollIntoView({ block: 'nearest' });
  }, [open, filtered, highlight]);

  const choose = async (language: Language) => {
    try {
      await onChange(language.code === '' ? null : language.code);
      close();
    } catch (error) {
      // The caller shows the failure; the list stays open for another try.
      console.warn('language change failed:', error);
    }
  };

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
    } else if (event.key === 'ArrowDown') {
      event.preventDefault();
      setHighlight((h) => (filtered.length === 0 ? 0 : Math.min(h + 1, filtered.length - 1)));
    } else if (event.key === 'ArrowUp') {
      event.preventDefault();
      setHighlight((h) => Math.max(h - 1, 0));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      const language = filtered[highlight];
      if (language) void choose(language);
    }
  };

  const highlighted = filtered[highlight];
  return (
    <div
      ref={root}
      className="language-picker"
      onBlur={(event) => {
        if (open && !root.current?.contains(event.relatedTarget as Node | null)) close();
      }}
    >
      <button
        type="button"
        className="language-trigger"
        disabled={disabled}
        aria-haspopup="listbox"
        aria-expanded={open}
        onClick={() => {
          setHighlight(0);
          if (open) close();
          else setOpen(true);
        }}
      >
        <span className="language-trigger-text">
          <span className="language-native">{selected ? selected.nativeName : 'Select a language'}</span>
          {selected && <span className="language-detail">{languageDetail(selected)}</span>}
        </span>
        <span className="language-chevron" aria-hidden="true">
          ⌄
        </span>
      </button>
      {open && (
        <div className="language-panel">
          <input
            ref={search}
            className="language-search"
            type="text"
            placeholder="Search languages"
            aria-label="Search languages"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-activedescendant={highlighted ? optionId(highlighted) : undefined}
            value={query}
            onChange={(event) => {
              setQuery(event.target.value);
              setHighlight(0);
            }}
            onKeyDown={onSearchKey}
          />
          <ul ref={list} className="language-list" role="listbox" id={listId}>
            {filtered.length === 0 && <li className="language-empty">No languages found.</li>}
            {filtered.map((language, index) => {
              const isSelected = selected?.code === language.code;
              return (
                <li
                  key={language.code || 'auto'}
                  id={optionId(language)}
                  role="option"
                  aria-selected={isSelected}
                  data-highlighted={index === highlight}
                  className={`language-option${index === highlight ? ' highlighted' : ''}`}
                  onMouseEnter={() => setHighlight(index)}
                  onMouseDown={(event) => {
                    event.preventDefault();
                    void choose(language);
                  }}
                >
                  <span className="language-option-text">
                    <span className="language-native">{language.nativeName}</span>
                    <span className="language-detail">{languageDetail(language)}</span>
                  </span>
                  {isSelected && <span className="language-option-selected">Selected</span>}
                </li>
              );
            })}
          </ul>
        </div>
      )}
    </div>
  );
}
