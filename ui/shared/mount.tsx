// Every page mounts its root component the same way.
import { StrictMode, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';

export function mountPage(root: ReactNode): void {
  const element = document.getElementById('root');
  if (!element) throw new Error('page has no #root element');
  createRoot(element).render(<StrictMode>{root}</StrictMode>);
}
