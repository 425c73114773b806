// The settings window (stand-in until its page lands).
export function App() {
  return (
    <main className="settings-page" data-testid="placeholder">
      <h1 className="label">Settings</h1>
    </main>
  );
}
