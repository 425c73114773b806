// The History tab: the newest sessions with a kind filter, full-text search over every segment, and the detail pane.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '../../shared/errors';
import { formatDuration } from '../../shared/formatDuration';
import { dialog, invoke, useEvent, writeClipboardText } from '../../shared/runtime';
import { useMounted, useRequestTokens } from '../../shared/useLatest';
import type { SearchResult, SessionDetail, SessionPreview, SummaryEvent, SummaryStatus } from '../../shared/records';
import { exportSessionToFile } from '../exportHelpers';
import { ModeBadge, renderSnippet } from './Badges';
import { durationSeconds, formatSessionDate, HISTORY_FILTERS, mergeSummaryEvent, passesFilter, type HistoryFilterId } from './format';
import { SessionDetailView } from './SessionDetailView';
import './history.css';

export const SEARCH_DEBOUNCE_MS = 300;
export const SEARCH_LIMIT = 50;
/**
 * A summary request shows "running" at once; the native side confirms with a "session-summary" event as soon as
 * its run starts. When none arrives within this time (an unknown id, an unreadable session, a blank transcript),
 * the status shown before the request comes back, so Regenerate is not disabled for ever.
 */
export const SUMMARY_CONFIRM_MS = 10_000;

type Notice = { kind: 'success' | 'error'; text: string };

export function HistoryBrowser() {
  const [filter, setFilter] = useState<HistoryFilterId>('all');
  const [queryText, setQueryText] = useState('');
  const [searchResults, setSearchResults] = useState<SearchResult[]>([]);
  const [searching, setSearching] = useState(false);
  const [previews, setPreviews] = useState<SessionPreview[] | null>(null);
  const [reloadCount, setReloadCount] = useState(0);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [detail, setDetail] = useState<SessionDetail | null>(null);
  const [highlightSegmentId, setHighlightSegmentId] = useState<string | null>(null);
  const [exporting, setExporting] = useState(false);
  const [notice, setNotice] = useState<Notice | null>(null);

  const query = queryText.trim();
  const searchMode = query !== '';
  const mounted = useMounted();
  const listTokens = useRequestTokens();
  const detailTokens = useRequestTokens();
  const selectedRef = useRef(selectedId);
  selectedRef.current = selectedId;
  const summaryTimers = useRef(new Map<string, number>());

  // The list: once per mounting, and again after a failed delete.
  useEffect(() => {
    const current = listTokens.begin();
    invoke<SessionPreview[]>('get_session_previews').then(
      (list) => {
        if (current()) setPreviews(Array.isArray(list) ? list : []);
      },
      (error) => {
        if (!current()) return;
        setPreviews([]);
        setNotice({ kind: 'error', text: errorText(error) });
      },
    );
  }, [reloadCount, listTokens]);

  const reload = useCallback(() => {
    setPreviews(null);
    setReloadCount((count) => count + 1);
  }, []);

  // The search, 300 ms after the query last changed; a newer query drops the older answer.
  useEffect(() => {
    if (query === '') {
      setSearchResults([]);
      setSearching(false);
      return;
    }
    let current = true;
    const timer = window.setTimeout(() => {
      setSearching(true);
      invoke<SearchResult[]>('search_segments', { query, limit: SEARCH_LIMIT }).then(
        (hits) => {
          if (!current) return;
          setSearchResults(Array.isArray(hits) ? hits : []);
          setSearching(false);
        },
        () => {
          if (current) setSearching(false);
        },
      );
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      current = false;
      window.clearTimeout(timer);
    };
  }, [query]);

  const clearSelection = useCallback(() => {
    setSelectedId(null);
    setDetail(null);
    setHighlightSegmentId(null);
  }, []);

  const selectSession = useCallback((sessionId: string, segmentId: string | null) => {
    setHighlightSegmentId(segmentId);
    if (sessionId !== selectedRef.current) {
      setDetail(null);
      setSelectedId(sessionId);
    }
  }, []);

  // The detail of the selected session. A session deleted meanwhile comes back null: back to the placeholder.
  useEffect(() => {
    const current = detailTokens.begin();
    if (selectedId === null) return;
    invoke<SessionDetail | null>('get_session_detail', { id: selectedId }).then(
      (loaded) => {
        if (!current()) return;
        if (loaded === null || loaded === undefined) clearSelection();
        else setDetail(loaded);
      },
      (error) => {
        if (current()) setNotice({ kind: 'error', text: errorText(error) });
      },
    );
  }, [selectedId, detailTokens, clearSelection]);

  const stopSummaryTimer = (sessionId: string) => {
    const timer = summaryTimers.current.get(sessionId);
    if (timer !== undefined) {
      window.clearTimeout(timer);
      summaryTimers.current.delete(sessionId);
    }
  };
  useEffect(() => {
    const timers = summaryTimers.current;
    return () => {
      for (const timer of timers.values()) window.clearTimeout(timer);
      timers.clear();
    };
  }, []);

  useEvent<SummaryEvent>('session-summary', (event) => {
    if (!event || typeof event.sessionId !== 'string') return;
    stopSummaryTimer(event.sessionId);
    setDetail((shown) =>
      shown && shown.session.id === event.sessionId ? { ...shown, session: mergeSummaryEvent(shown.session, event) } : shown,
    );
    if (event.title !== undefined) {
      setPreviews((list) =>
        list
          ? list.map((preview) =>
              preview.session.id === event.sessionId
                ? { ...preview, session: mergeSummaryEvent(preview.session, event) }
                : preview,
            )
          : list,
      );
    }
  });

  const setShownStatus = (sessionId: string, status: SummaryStatus | null) =>
    setDetail((shown) =>
      shown && shown.session.id === sessionId ? { ...shown, session: { ...shown.session, summaryStatus: status } } : shown,
    );

  const requestSummary = (sessionId: string) => {
    const remembered = detail ? (detail.session.summaryStatus ?? null) : null;
    setShownStatus(sessionId, 'running');
    const restore = () => {
      stopSummaryTimer(sessionId);
      setShownStatus(sessionId, remembered);
    };
    stopSummaryTimer(sessionId);
    summaryTimers.current.set(sessionId, window.setTimeout(restore, SUMMARY_CONFIRM_MS));
    invoke('regenerate_session_summary', { id: sessionId }).catch(restore);
  };

  const exportSession = async (sessionId: string, format: string) => {
    setExporting(true);
    setNotice(null);
    try {
      if (await exportSessionToFile(sessionId, format)) setNotice({ kind: 'success', text: 'Transcript exported.' });
    } catch (error) {
      setNotice({ kind: 'error', text: errorText(error) });
    } finally {
      setExporting(false);
    }
  };

  const deleteSession = async (sessionId: string) => {
    const confirmed = await dialog
      .message('Delete this transcript? This cannot be undone.', {
        title: 'Delete Transcript',
        kind: 'warning',
        okLabel: 'OK',
        cancelLabel: 'Cancel',
      })
      .catch(() => false);
    if (confirmed !== true || !mounted.current) return;
    try {
      await invoke('delete_session', { id: sessionId });
      setPreviews((list) => (list ? list.filter((preview) => preview.session.id !== sessionId) : list));
      if (selectedRef.current === sessionId) clearSelection();
    } catch (error) {
      setNotice({ kind: 'error', text: errorText(error) });
      reload();
    }
  };

  const shownPreviews = previews?.filter((preview) => passesFilter(preview, filter)) ?? [];
  const rowClass = (sessionId: string) => (sessionId === selectedId ? 'history-row selected' : 'history-row');

  return (
    <div className={selectedId !== null ? 'history-browser has-selection' : 'history-browser'}>
      <div className="history-list-column">
        <div className="history-filters" role="tablist" aria-label="Filter by type">
          {HISTORY_FILTERS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="tab"
              aria-selected={filter === entry.id}
              className={filter === entry.id ? 'history-filter active' : 'history-filter'}
              onClick={() => setFilter(entry.id)}
            >
              {entry.label}
            </button>
          ))}
        </div>
        <input
          type="search"
          className="search-field history-search"
          placeholder="Search transcripts"
          aria-label="Search transcripts"
          value={queryText}
          onChange={(event) => setQueryText(event.target.value)}
        />
        {notice && (
          <div className={`history-notice ${notice.kind}`} role={notice.kind === 'error' ? 'alert' : 'status'}>
            {notice.text}
          </div>
        )}
        <div className="history-rows">
          {searchMode ? (
            <>
              {searching && <p className="history-empty">Searching...</p>}
              {!searching && searchResults.length === 0 && <p className="history-empty">No matches found</p>}
              {searchResults.map((hit) => (
                <button
                  key={`${hit.session.id}/${hit.segment.id}`}
                  type="button"
                  className={rowClass(hit.session.id)}
                  onClick={() => selectSession(hit.session.id, hit.segment.id)}
                >
                  <span className="history-row-meta">
                    <ModeBadge mode={hit.session.mode} />
                    <span>{formatSessionDate(hit.session.createdAt)}</span>
                  </span>
                  <span className="history-row-text">{renderSnippet(hit.snippet)}</span>
                </button>
              ))}
            </>
          ) : previews === null ? (
            <p className="history-empty">Loading...</p>
          ) : (
            <>
              {shownPreviews.length === 0 && <p className="history-empty">No history yet</p>}
              {shownPreviews.map((preview) => {
                const seconds = durationSeconds(preview.session.durationMs);
                return (
                  <button
                    key={preview.session.id}
                    type="button"
                    className={rowClass(preview.session.id)}
                    onClick={() => selectSession(preview.session.id, null)}
                  >
                    <span className="history-row-meta">
                      <ModeBadge mode={preview.session.mode} />
                      <span>{formatSessionDate(preview.session.createdAt)}</span>
                      {seconds !== null && <span className="history-row-duration">{formatDuration(seconds)}</span>}
                    </span>
                    <span className={preview.preview ? 'history-row-text' : 'history-row-text empty'}>
                      {preview.preview || 'No transcript text'}
                    </span>
                  </button>
                );
              })}
            </>
          )}
        </div>
      </div>
      <div className="history-detail-pane">
        {selectedId !== null && (
          <button type="button" className="btn ghost history-back" onClick={clearSelection}>
            ← Back
          </button>
        )}
        {detail !== null ? (
          <SessionDetailView
            key={detail.session.id}
            detail={detail}
            highlightSegmentId={highlightSegmentId}
            onCopy={writeClipboardText}
            onExport={exportSession}
            onDelete={deleteSession}
            onRegenerateSummary={requestSummary}
            isExporting={exporting}
          />
        ) : selectedId !== null ? (
          <p className="history-empty">Loading...</p>
        ) : (
          <div className="history-placeholder empty-state">Select a session to view the transcript</div>
        )}
      </div>
    </div>
  );
}
