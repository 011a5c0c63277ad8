// The OAuth pass through the program's in-app browser window: open the provider's page,
// watch where it navigates, and take the code and state from the callback address.
import { addPluginListener, callPlugin } from '../platform/plugins';

export const OAUTH_TIMEOUT_MS = 180_000;
export const CALLBACK_PATH = '/auth/oauth/callback';

export interface OAuthResult {
  code: string;
  state: string;
  deviceId?: string;
}

/** What a completed navigation means for the pass: nothing, a result, or a failure text. */
export function callbackOutcome(url: string, expectedState: string): null | { ok: OAuthResult } | { error: string } {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return null;
  }
  if (!u.pathname.includes(CALLBACK_PATH)) return null;
  const q = u.searchParams;
  const error = q.get('error');
  if (error !== null) return { error: error || 'oauth_error' };
  const code = q.get('code');
  const state = q.get('state');
  if (!code || !state) return null;
  if (state !== expectedState) return { error: 'state_mismatch' };
  const deviceId = q.get('device_id');
  return { ok: deviceId ? { code, state, deviceId } : { code, state } };
}

/** The translation key a failed pass shows; "closed" shows nothing. */
export function oauthErrorKey(message: string): string | null {
  if (message === 'closed') return null;
  if (message === 'timeout') return 'app.auth.errors.oauthTimeout';
  return 'app.auth.errors.oauthFailed';
}

export interface BrowserDeps {
  listen(event: 'browserPageNavigationCompleted' | 'browserClosed', cb: (data: unknown) => void): () => void;
  open(options: Record<string, unknown>): Promise<unknown>;
  close(): Promise<unknown>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(id: unknown): void;
}

export const pluginBrowser: BrowserDeps = {
  listen: (event, cb) => addPluginListener('InAppBrowser', event, cb),
  open: (options) => callPlugin('InAppBrowser', 'openInWebView', options),
  close: () => callPlugin('InAppBrowser', 'close', {}),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
};

export function browserOptions(url: string, cancelText: string): Record<string, unknown> {
  return {
    url,
    options: {
      showToolbar: true,
      showURL: false,
      clearCache: true,
      clearSessionCache: true,
      mediaPlaybackRequiresUserAction: false,
      closeButtonText: cancelText,
      toolbarPosition: 0,
      showNavigationButtons: true,
      leftToRight: false,
      customWebViewUserAgent: null,
      android: { allowZoom: false, hardwareBack: true, pauseMedia: true },
      iOS: { allowOverScroll: true, enableViewportScale: false, allowInLineMediaPlayback: false, surpressIncrementalRendering: false, viewStyle: 'PAGE_SHEET', animationEffect: 'COVER_VERTICAL', allowsBackForwardNavigationGestures: true },
    },
  };
}

/** Runs one pass; rejects with an Error whose message is the failure ("closed", "timeout", "state_mismatch", ...). */
export function runOAuthBrowser(
  authorizeUrl: string,
  expectedState: string,
  cancelText: string,
  deps: BrowserDeps = pluginBrowser,
  timeoutMs = OAUTH_TIMEOUT_MS,
): Promise<OAuthResult> {
  return new Promise<OAuthResult>((resolve, reject) => {
    let over = false;
    const removers: (() => void)[] = [];
    let timer: unknown = null;
    const end = (r: { ok: OAuthResult } | { error: string }) => {
      if (over) return;
      over = true;
      if (timer !== null) deps.clearTimer(timer);
      for (const rm of removers) {
        try {
          rm();
        } catch {
          // a listener that is already gone
        }
      }
      void deps.close().catch(() => undefined);
      if ('ok' in r) resolve(r.ok);
      else reject(new Error(r.error));
    };
    removers.push(
      deps.listen('browserPageNavigationCompleted', (data) => {
        const url = (data as { url?: unknown } | null)?.url;
        if (typeof url !== 'string') return;
        const out = callbackOutcome(url, expectedState);
        if (out) end(out);
      }),
    );
    removers.push(deps.listen('browserClosed', () => end({ error: 'closed' })));
    timer = deps.setTimer(() => end({ error: 'timeout' }), timeoutMs);
    deps.open(browserOptions(authorizeUrl, cancelText)).catch((e: unknown) => {
      const msg = e instanceof Error && e.message ? e.message : typeof (e as { message?: unknown })?.message === 'string' ? String((e as { message: string }).message) : '';
      end({ error: msg || 'open_failed' });
    });
  });
}
