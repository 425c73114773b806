// The dictation overlay (stand-in until its page lands).
export function App() {
  return <div className="overlay-pill" data-testid="placeholder" />;
}
