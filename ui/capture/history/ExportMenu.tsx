// The Export button of the session detail and its menu of transcript formats.
import { useEffect, useRef, useState } from 'react';

export const EXPORT_FORMATS: readonly { label: string; value: string }[] = [
  { label: 'Text', value: 'text' },
  { label: 'Markdown', value: 'markdown' },
  { label: 'JSON', value: 'json' },
  { label: 'HTML', value: 'html' },
];

export function ExportMenu({ isExporting, onChoose }: { isExporting: boolean; onChoose: (format: string) => void }) {
  const [open, setOpen] = useState(false);
  const wrapper = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: MouseEvent) => {
      if (!wrapper.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    document.addEventListener('mousedown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);

  return (
    <div className="export-menu" ref={wrapper}>
      <button
        type="button"
        className="btn"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={isExporting}
        onClick={() => setOpen((was) => !was)}
      >
        {isExporting ? 'Saving...' : 'Export'}
      </button>
      {open && (
        <div className="export-menu-popup" role="menu" aria-label="Export format">
          {EXPORT_FORMATS.map((format) => (
            <button
              key={format.value}
              type="button"
              role="menuitem"
              className="export-menu-item"
              onClick={() => {
                setOpen(false);
                onChoose(format.value);
              }}
            >
              {format.label}
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
