// The live-subtitle window (stand-in until its page lands).
export function App() {
  return <div className="subtitle-panel" data-testid="placeholder" />;
}
