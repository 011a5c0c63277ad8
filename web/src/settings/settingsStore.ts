// The page's copy of the VPN settings: loaded from the engine, every change sent at once
// and shown before the answer, the answer adopted, a failed save rolled back.
import { create } from 'zustand';
import { callPlugin } from '../platform/plugins';
import { defaultCapabilities, defaultSettings, normalizeSettings, type Capabilities, type SettingsDoc } from './settings';

export type Level = 'tun' | 'core';

export interface SettingsState {
  settings: SettingsDoc;
  capabilities: Capabilities;
  loaded: boolean;
  /** A load has succeeded before: after a failed one the values shown are the last ones read. */
  everLoaded: boolean;
  saving: boolean;
  error: string | null;
  /** Which call the error came from; "tooLarge": a change refused before it was sent. */
  errorKind: 'load' | 'save' | 'tooLarge' | null;
  pending: Level | null;
  /** When pending was set (page clock), for the apply bar's time limit. */
  pendingAt: number;
  load(): Promise<void>;
  patch(change: (s: SettingsDoc) => void): Promise<void>;
  reset(): Promise<void>;
  clearPending(): void;
}

type Call = (method: string, options: Record<string, unknown>) => Promise<unknown>;
let call: Call = (method, options) => callPlugin('Vpn', method, options);

/** Tests hand in their own engine. */
export function setSettingsCall(c: Call): void {
  call = c;
}

// The engine reads one request line of at most 1 MiB; the program adds the request's id and
// method around the settings, and the page keeps a margin for them.
const MAX_LINE_BYTES = 1 << 20;
export const MAX_REQUEST_BYTES = MAX_LINE_BYTES - 512;

/** The size of the request line a save would send. */
export function requestBytes(settings: SettingsDoc): number {
  return new TextEncoder().encode(JSON.stringify({ id: 0, method: 'setSettings', params: { settings } })).length;
}

const message = (e: unknown) => (e instanceof Error ? e.message : typeof e === 'string' ? e : 'Desktop call failed');

export const useSettings = create<SettingsState>((set, get) => ({
  settings: defaultSettings(),
  capabilities: defaultCapabilities(),
  loaded: false,
  everLoaded: false,
  saving: false,
  error: null,
  errorKind: null,
  pending: null,
  pendingAt: 0,

  async load() {
    try {
      const r = (await call('getSettings', {})) as { settings?: unknown; capabilities?: unknown } | null;
      const caps = r?.capabilities && typeof r.capabilities === 'object' ? (r.capabilities as Partial<Capabilities>) : null;
      set({
        settings: r?.settings ? normalizeSettings(r.settings) : defaultSettings(),
        capabilities: caps ? { ...defaultCapabilities(), ...caps } : defaultCapabilities(),
        loaded: true,
        everLoaded: true,
        error: null,
        errorKind: null,
      });
    } catch (e) {
      set({ loaded: true, error: message(e), errorKind: 'load' });
    }
  },

  async patch(change) {
    const before = get().settings;
    const copy = normalizeSettings(structuredClone(before));
    change(copy);
    if (requestBytes(copy) > MAX_REQUEST_BYTES) {
      // The engine closes a request line this long; the change would only fail there.
      set({ settings: before, saving: false, error: '', errorKind: 'tooLarge' });
      return;
    }
    set({ settings: copy, saving: true, error: null, errorKind: null });
    try {
      const r = (await call('setSettings', { settings: copy })) as { settings?: unknown; applied?: unknown; willReconnect?: unknown } | null;
      const level = r?.applied === 'tun' || r?.applied === 'core' ? r.applied : null;
      const pending = r?.willReconnect === true && level ? level : null;
      set({
        settings: r?.settings ? normalizeSettings(r.settings) : copy,
        saving: false,
        ...(pending ? { pending, pendingAt: Date.now() } : { pending: null }),
      });
    } catch (e) {
      set({ settings: before, saving: false, error: message(e), errorKind: 'save' });
    }
  },

  reset() {
    return get().patch((s) => {
      const d = defaultSettings();
      s.routing = d.routing;
      s.dns = d.dns;
      s.apps = d.apps;
      s.behavior = d.behavior;
      s.advanced = d.advanced;
    });
  },

  clearPending() {
    set({ pending: null });
  },
}));
