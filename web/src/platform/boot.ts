// The boot script: marks the desktop build on the root element, asks the program how it
// was started and tells it once when the first screen is painted (which shows the window).
import { desktopCall, isDesktop } from './bridge';

export interface LaunchInfo {
  hidden: boolean;
  platform?: string;
  version?: string;
}

let launchInfo: LaunchInfo = { hidden: false };

export function getLaunchInfo(): LaunchInfo {
  return launchInfo;
}

export function detectOs(ua: string): 'macos' | 'windows' | 'linux' {
  if (ua.includes('Mac OS X') || ua.includes('Macintosh')) return 'macos';
  if (ua.includes('Windows')) return 'windows';
  return 'linux';
}

export function armReadySignal(send: () => void, timeoutMs = 4000): void {
  let fired = false;
  let observer: MutationObserver | undefined;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const fire = () => {
    if (fired) return;
    fired = true;
    observer?.disconnect();
    if (timer !== undefined) clearTimeout(timer);
    requestAnimationFrame(() => requestAnimationFrame(() => send()));
  };
  const root = document.getElementById('root');
  if (!root || root.firstChild) {
    fire();
    return;
  }
  observer = new MutationObserver(() => {
    if (root.firstChild) fire();
  });
  observer.observe(root, { childList: true });
  timer = setTimeout(fire, timeoutMs);
}

export async function bootDesktop(): Promise<void> {
  const root = document.documentElement;
  root.classList.add('orv-desktop');
  root.dataset.os = detectOs(navigator.userAgent);
  if (!isDesktop()) return;
  try {
    const info = await desktopCall<LaunchInfo>('Desktop', 'launchInfo');
    if (info && typeof info === 'object') launchInfo = { ...info, hidden: info.hidden === true };
  } catch {
    // Launched the usual way.
  }
  armReadySignal(() => {
    void desktopCall('Desktop', 'ready').catch(() => undefined);
  });
}
