// Texts the program shows outside the page (tray and tunnel notices), sent again whenever
// the language changes.
import { i18n } from '../i18n/setup';
import { desktopCall } from '../platform/bridge';
import { callPlugin } from '../platform/plugins';

export const nativeLabelKeys = [
  'channel',
  'connected',
  'connectedAt',
  'connecting',
  'disconnecting',
  'reconnecting',
  'paused',
  'pausedAt',
  'disconnected',
  'backup',
  'speeds',
  'session',
  'actionPause',
  'actionResume',
  'actionDisconnect',
  'openApp',
] as const;

export function nativeLabels(t: (k: string) => string): Record<string, string> {
  const out: Record<string, string> = {};
  for (const k of nativeLabelKeys) out[k] = t('app.native.' + k);
  return out;
}

export function trayLabels(t: (k: string) => string) {
  return {
    connect: t('app.desktop.tray.connect'),
    open: t('app.desktop.tray.open'),
    quit: t('app.desktop.tray.quit'),
    // The tray's title while the tunnel is up but a health notice says nothing gets through.
    noTraffic: t('app.vpn.status.noTraffic'),
  };
}

const tr = (k: string) => i18n.t(k) as string;

export function sendVpnLabels(): void {
  void callPlugin('Vpn', 'setLabels', { labels: nativeLabels(tr) }).catch(() => undefined);
}

export function sendTrayLabels(): void {
  void desktopCall('Desktop', 'setTrayLabels', { labels: trayLabels(tr) }).catch(() => undefined);
}

/** Re-sends the tunnel labels (page life) or the tray labels (while the frame shows) on every language change. */
export function followLanguageForLabels(which: 'vpn' | 'tray'): () => void {
  const on = which === 'vpn' ? sendVpnLabels : sendTrayLabels;
  i18n.on('languageChanged', on);
  return () => i18n.off('languageChanged', on);
}
