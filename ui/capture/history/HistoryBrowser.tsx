// Stand-in for the History tab until the history browser lands; replaced at merge.
export function HistoryBrowser() {
  return (
    <div className="empty-state" data-testid="history-placeholder">
      History
    </div>
  );
}
