// The page's side of the desktop bridge: every plugin call becomes one "plugin_call" of the
// program, and every plugin event arrives through the one window event "orv://plugin-event".
import type { OrvScriptApi } from './globals';

export type { OrvScriptApi } from './globals';

export function scriptApi(): OrvScriptApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__ORV__;
}

export function isDesktop(): boolean {
  return scriptApi() !== undefined;
}

/** An error from the native side: its message, and its code when the bridge gave one. */
export class DesktopError extends Error {
  code?: string;
  constructor(message: string, code?: string) {
    super(message);
    this.name = 'DesktopError';
    if (code !== undefined) this.code = code;
  }
}

export function toDesktopError(e: unknown): Error {
  if (e instanceof Error) return e;
  if (typeof e === 'string') return new DesktopError(e);
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    const code = (e as { code?: unknown }).code;
    return new DesktopError((e as { message: string }).message, typeof code === 'string' ? code : undefined);
  }
  return new DesktopError('Desktop call failed');
}

export async function desktopCall<T = unknown>(plugin: string, method: string, options: object = {}): Promise<T> {
  const api = scriptApi();
  if (!api) throw new DesktopError('Not running in the desktop app');
  try {
    return (await api.core.invoke('plugin_call', { plugin, method, options })) as T;
  } catch (e) {
    throw toDesktopError(e);
  }
}

// Listener table: one counter for both kinds of id.
type Listener = { plugin: string; event: string; callback: (data: unknown) => void };
const listeners = new Map<string, Listener>();
let nextListener = 1;

export function addListener(prefix: 'orv-' | 'cap-', l: Listener): string {
  const id = prefix + nextListener++;
  listeners.set(id, l);
  return id;
}

export function removeListener(id: string): void {
  listeners.delete(id);
}

export function removeAllListeners(plugin: string): void {
  for (const [id, l] of listeners) if (l.plugin === plugin) listeners.delete(id);
}

export function listenDesktop<T = unknown>(plugin: string, event: string, callback: (data: T) => void): () => void {
  const id = addListener('orv-', { plugin, event, callback: callback as (data: unknown) => void });
  return () => removeListener(id);
}

/** Calls, in registration order, every listener of the plugin event; one that throws does not stop the rest. */
export function dispatchPluginEvent(plugin: string, event: string, data: unknown): void {
  for (const l of [...listeners.values()]) {
    if (l.plugin !== plugin || l.event !== event) continue;
    try {
      l.callback(data);
    } catch (e) {
      console.error(e);
    }
  }
}

export function listenerCount(): number {
  return listeners.size;
}

/** For tests: forget every listener and restart the id counter. */
export function resetListeners(): void {
  listeners.clear();
  nextListener = 1;
}
