// The model cards: choose a downloaded model, download one, follow and cancel a download.
import { MODEL_CATALOGUE } from './models';
import type { ModelDownload } from './useModelDownload';

export interface ModelCardListProps {
  selectedModel: string;
  downloadedModels: Readonly<Record<string, boolean>>;
  modelDownload: ModelDownload;
  saving: boolean;
  onSelect: (id: string) => void;
  onDownload: (id: string) => void;
}

export function ModelCardList({ selectedModel, downloadedModels, modelDownload, saving, onSelect, onDownload }: ModelCardListProps) {
  const { state, activeModel, progress } = modelDownload;
  const busy = saving || state === 'downloading';
  return (
    <div className="model-cards">
      {MODEL_CATALOGUE.map((card) => {
        const selected = selectedModel === card.id;
        const downloaded = downloadedModels[card.id] === true;
        const downloadingThis = state === 'downloading' && activeModel === card.id;
        const failedThis = state === 'error' && activeModel === card.id;
        const selectable = downloaded && !selected && !downloadingThis && !saving;
        let action;
        if (downloadingThis) {
          action = (
            <div className="model-card-progress">
              <span>{Math.round(progress)}%</span>
              <div className="progress-bar" role="progressbar" aria-valuenow={Math.round(progress)} aria-valuemin={0} aria-valuemax={100}>
                <div className="progress-bar-fill" style={{ width: `${progress}%` }} />
              </div>
              <button type="button" className="model-cancel-button" onClick={() => void modelDownload.cancelDownload()}>
                Cancel
              </button>
            </div>
          );
        } else if (selected && downloaded) {
          action = <span className="model-in-use">In use</span>;
        } else if (downloaded) {
          action = (
            <button type="button" className="model-select-button" disabled={busy} onClick={() => onSelect(card.id)}>
              Select
            </button>
          );
        } else {
          action = (
            <button type="button" className="model-download-button" disabled={busy} onClick={() => onDownload(card.id)}>
              Download
            </button>
          );
        }
        return (
          <div key={card.id} className={`model-card${selected ? ' selected' : ''}`} data-model={card.id}>
            <button
              type="button"
              className="model-card-main"
              aria-pressed={selected}
              disabled={!selectable}
              onClick={() => onSelect(card.id)}
            >
              <span className="model-card-heading">
                {card.title}
                {card.recommended && <span className="badge recommended">Recommended</span>}
                {selected && <span className="badge selected">Selected</span>}
              </span>
              <span className="model-card-description">{card.description}</span>
              <span className="model-card-detail">{card.detail}</span>
            </button>
            <div className="model-card-footer">
              <span className="model-card-size">
                {card.id} · {card.sizeText}
              </span>
              {action}
            </div>
            {failedThis && <div className="model-card-error">{modelDownload.errorMsg || 'Download failed.'}</div>}
          </div>
        );
      })}
    </div>
  );
}
