// The on-device summary of a capture or an import, with its Regenerate button.
import type { SummaryResult, SummaryStatus } from '../../shared/records';

export interface SummaryPanelProps {
  sessionId: string;
  status: SummaryStatus | null;
  summary: SummaryResult | null;
  onRegenerate: (sessionId: string) => void;
}

export function SummaryPanel({ sessionId, status, summary, onRegenerate }: SummaryPanelProps) {
  if (status === null && summary === null) return null;
  const busy = status === 'pending' || status === 'running';
  return (
    <section className="summary-panel" aria-label="Summary">
      <div className="summary-header">
        <h3 className="summary-heading">Summary</h3>
        <button type="button" className="btn summary-regenerate" disabled={busy} onClick={() => onRegenerate(sessionId)}>
          {busy ? 'Generating…' : 'Regenerate'}
        </button>
      </div>
      {busy && <p className="summary-status">Generating summary on-device…</p>}
      {!busy && status === 'failed' && <p className="summary-error">Couldn’t generate a summary. Try Regenerate.</p>}
      {!busy && status === 'unavailable' && (
        <p className="summary-error">
          On-device summaries need Apple Intelligence (macOS 26). Enable it in System Settings, then Regenerate.
        </p>
      )}
      {summary && <SummaryBody summary={summary} />}
    </section>
  );
}

function SummaryBody({ summary }: { summary: SummaryResult }) {
  const topics = summary.topics ?? [];
  const decisions = summary.decisions ?? [];
  const actionItems = summary.actionItems ?? [];
  return (
    <div className="summary-body">
      <p className="summary-overview">{summary.summary}</p>
      {topics.length > 0 && (
        <div className="summary-section">
          <h4>Topics</h4>
          <ul>
            {topics.map((topic, index) => (
              <li key={index}>
                <strong>{topic.topic}</strong>
                {topic.notes ? ` — ${topic.notes}` : null}
              </li>
            ))}
          </ul>
        </div>
      )}
      {decisions.length > 0 && (
        <div className="summary-section">
          <h4>Decisions</h4>
          <ul>
            {decisions.map((decision, index) => (
              <li key={index}>{decision}</li>
            ))}
          </ul>
        </div>
      )}
      {actionItems.length > 0 && (
        <div className="summary-section">
          <h4>Action items</h4>
          <ul>
            {actionItems.map((item, index) => (
              <li key={index}>
                {item.owner ? <span className="summary-owner">{item.owner}</span> : null}
                {item.text}
              </li>
            ))}
          </ul>
        </div>
      )}
      <p className="summary-disclaimer">
        AI-generated from the transcript — details such as numbers and names may be inaccurate.
      </p>
    </div>
  );
}
