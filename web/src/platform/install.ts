// Installs the desktop platform layer before anything calls a plugin.
import { runBackAction } from './back';
import { dispatchPluginEvent, listenDesktop, scriptApi } from './bridge';
import { installFetchRouting } from './httpFetch';
import { callPlugin } from './plugins';

let installed = false;

export function installDesktopPlatform(): boolean {
  const api = scriptApi();
  if (!api || installed) return installed;
  installed = true;
  installFetchRouting();
  void api.event.listen('orv://plugin-event', (e) => {
    const p = (e?.payload ?? {}) as { plugin?: unknown; event?: unknown; data?: unknown };
    if (typeof p.plugin !== 'string' || typeof p.event !== 'string') return;
    dispatchPluginEvent(p.plugin, p.event, p.data);
  });
  installAppEvents();
  installShare();
  return true;
}

function installAppEvents(): void {
  // The back action answers the page's own "backButton", as it does on the other platforms.
  listenDesktop('App', 'backButton', () => runBackAction());
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || e.defaultPrevented) return;
    dispatchPluginEvent('App', 'backButton', { canGoBack: false });
  });
  document.addEventListener('visibilitychange', () => {
    const isActive = document.visibilityState === 'visible';
    dispatchPluginEvent('App', 'appStateChange', { isActive });
    dispatchPluginEvent('App', isActive ? 'resume' : 'pause', {});
  });
}

function installShare(): void {
  const nav = navigator as Navigator & { share?: unknown; canShare?: unknown };
  const share = async (data: ShareData = {}) => {
    try {
      await callPlugin('Share', 'share', { title: data.title, text: data.text, url: data.url, dialogTitle: data.title });
    } catch (e) {
      const text = e instanceof Error ? e.message : String(e);
      if (/cancel|abort|dismiss/i.test(text)) return;
      throw e;
    }
  };
  try {
    Object.defineProperty(nav, 'share', { value: share, configurable: true });
    Object.defineProperty(nav, 'canShare', { value: () => true, configurable: true });
  } catch {
    // A browser that will not let the page replace them keeps its own.
  }
}
