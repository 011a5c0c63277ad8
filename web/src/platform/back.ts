// Back action (Escape): close the topmost pop-up, else let the open screens take it, most
// recent first, else ask the program to exit (which the desktop program ignores).
import { callPlugin } from './plugins';

type BackHandler = () => boolean;
const handlers: BackHandler[] = [];

/** Registers a handler that returns true when it took the action; returns its remover. */
export function registerBackHandler(h: BackHandler): () => void {
  handlers.push(h);
  return () => {
    const i = handlers.lastIndexOf(h);
    if (i >= 0) handlers.splice(i, 1);
  };
}

export function runBackAction(): void {
  const blocking = document.querySelector('[data-orv-modal="blocking"]');
  if (!blocking) {
    const backdrops = document.querySelectorAll<HTMLElement>('[data-orv-backdrop]');
    const top = backdrops[backdrops.length - 1];
    if (top) {
      top.click();
      return;
    }
  }
  for (let i = handlers.length - 1; i >= 0; i--) {
    if (handlers[i]?.()) return;
  }
  void callPlugin('App', 'exitApp', {}).catch(() => undefined);
}
