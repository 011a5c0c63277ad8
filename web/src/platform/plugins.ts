// The plugin table of the desktop platform and a small plugin runtime over it: a header
// method goes to native code, a local answer stays in the page, a web fallback serves what
// the header lacks, and anything else fails as not implemented.
import { addListener, DesktopError, desktopCall, removeAllListeners, removeListener } from './bridge';

export const PLATFORM = 'desktop';

export const pluginHeaders = {
  Vpn: [
    'listServers',
    'pingServers',
    'connect',
    'disconnect',
    'pause',
    'resume',
    'getStatus',
    'requestNotifications',
    'getSettings',
    'setSettings',
    'listApps',
    'getAppIcons',
    'openSystemSetting',
    'requestAddTile',
    'setLabels',
    'setRescue',
  ],
  DeviceIdentity: ['getIdentity'],
  App: ['getInfo', 'getLaunchUrl', 'getState', 'minimizeApp', 'exitApp', 'toggleBackButtonHandler'],
  Links: ['open'],
  InAppBrowser: ['openInWebView', 'openInSystemBrowser', 'openInExternalBrowser', 'close'],
  SystemUi: ['apply'],
  PushSupport: ['isAvailable'],
  Share: ['share', 'canShare'],
} as const;

export type PluginName = keyof typeof pluginHeaders;
export type PluginMethod<P extends PluginName> = (typeof pluginHeaders)[P][number];

type Answer = (options: Record<string, unknown>) => Promise<unknown>;

async function shareLocally(options: Record<string, unknown>): Promise<unknown> {
  const parts = [options.text, options.url].filter((v): v is string => typeof v === 'string' && v !== '');
  const text = parts.join('\n');
  if (text !== '') await navigator.clipboard.writeText(text);
  return {};
}

const localAnswers: Record<string, Answer> = {
  'SystemUi.apply': async () => undefined,
  'PushSupport.isAvailable': async () => ({ available: false }),
  'Share.share': shareLocally,
  'Share.canShare': async () => ({ value: true }),
  'App.getState': async () => ({ isActive: document.visibilityState === 'visible' }),
};

// What the page answers itself where the native side has nothing (the web implementations).
const webFallbacks: Record<string, Answer> = {
  'Vpn.getRescue': async () => ({}),
};

function notImplemented(plugin: string, method: string): DesktopError {
  return new DesktopError(`"${plugin}.${method}()" is not implemented on desktop`, 'UNIMPLEMENTED');
}

function hasHeader(plugin: string, method: string): boolean {
  const methods = (pluginHeaders as Record<string, readonly string[]>)[plugin];
  if (!methods) return false;
  return methods.includes(method) || method === 'removeListener' || method === 'removeAllListeners';
}

export async function nativePromise(plugin: string, method: string, options?: Record<string, unknown>): Promise<unknown> {
  if (method === 'removeListener') {
    removeListener(String(options?.callbackId ?? ''));
    return undefined;
  }
  if (method === 'removeAllListeners') {
    removeAllListeners(plugin);
    return undefined;
  }
  const local = localAnswers[`${plugin}.${method}`];
  if (local) return local(options ?? {});
  return desktopCall(plugin, method, options ?? {});
}

export function nativeCallback(
  plugin: string,
  method: string,
  options: Record<string, unknown> | undefined,
  callback: (data: unknown, error?: Error) => void,
): string {
  if (method !== 'addListener') {
    callback(undefined, new Error(`${plugin}.${method} is not a callback method`));
    return '';
  }
  return addListener('cap-', { plugin, event: String(options?.eventName ?? ''), callback: (d) => callback(d) });
}

/** Calls a plugin method the way the runtime routes it. */
export async function callPlugin(plugin: string, method: string, options: Record<string, unknown> = {}): Promise<unknown> {
  const known = plugin in pluginHeaders || Object.keys(webFallbacks).some((k) => k.startsWith(plugin + '.'));
  if (!known) {
    throw new DesktopError(`"${plugin}" plugin is not implemented on ${PLATFORM}`, 'UNIMPLEMENTED');
  }
  if (hasHeader(plugin, method)) return nativePromise(plugin, method, options);
  const web = webFallbacks[`${plugin}.${method}`];
  if (web) return web(options);
  throw notImplemented(plugin, method);
}

/** Registers a listener for a plugin event through the runtime; resolves to its remover. */
export function addPluginListener<T = unknown>(plugin: string, eventName: string, cb: (data: T) => void): () => void {
  const id = nativeCallback(plugin, 'addListener', { eventName }, (d) => cb(d as T));
  return () => {
    void nativePromise(plugin, 'removeListener', { callbackId: id });
  };
}

type Methods<P extends PluginName> = {
  [M in PluginMethod<P>]: (options?: Record<string, unknown>) => Promise<unknown>;
};

/** A typed handle on a header plugin: `plugin('Vpn').connect({...})`; a misspelt method fails to compile. */
export function plugin<P extends PluginName>(name: P): Methods<P> {
  const out = {} as Record<string, (o?: Record<string, unknown>) => Promise<unknown>>;
  for (const m of pluginHeaders[name]) out[m] = (o) => callPlugin(name, m, o ?? {});
  return out as Methods<P>;
}
