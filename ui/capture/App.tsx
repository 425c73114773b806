// The capture window (stand-in until its page lands).
export function App() {
  return (
    <main className="capture-page" data-testid="placeholder">
      <h1 className="label">Capture</h1>
    </main>
  );
}
