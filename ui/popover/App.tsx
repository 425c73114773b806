// The popover card (stand-in until the popover page lands).
export function App() {
  return (
    <div className="popover" data-testid="placeholder">
      <header className="popover-header">
        <span className="status-dot" />
        <span className="status-label">Tallowmere</span>
      </header>
      <div className="popover-body" />
    </div>
  );
}
