// Fetch routing: https requests to the maker's hosts go through the program's HTTP plugin
// (native HTTP, outside the web view's cross-origin rules); everything else uses the web
// view's own fetch.
import { makerDomains } from '../config';
import { scriptApi, toDesktopError } from './bridge';

export function isMakerHost(host: string, domains: readonly string[] = makerDomains): boolean {
  const h = host.toLowerCase().replace(/\.$/, '');
  return domains.some((d) => h === d || h.endsWith('.' + d));
}

function requestUrl(input: RequestInfo | URL): string {
  if (typeof input === 'string') return input;
  if (input instanceof URL) return input.href;
  return input.url;
}

/** The resolved URL when the request must go through the plugin, else null. */
export function pluginRoute(input: RequestInfo | URL, base: string, domains: readonly string[] = makerDomains): URL | null {
  let url: URL;
  try {
    url = new URL(requestUrl(input), base);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:') return null;
  return isMakerHost(url.hostname, domains) ? url : null;
}

export function bytesToBase64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

export function base64ToBytes(b64: string): Uint8Array<ArrayBuffer> {
  const s = atob(b64);
  const out = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
  return out;
}

type Invoke = (cmd: string, args?: unknown) => Promise<unknown>;

interface SendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
}

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/** A fetch over the HTTP plugin's four commands. */
export function makePluginFetch(invoke: Invoke) {
  return async function pluginFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const req = new Request(input, init);
    const signal = init?.signal ?? req.signal;
    if (signal?.aborted) throw abortError(signal);
    const hasBody = req.method !== 'GET' && req.method !== 'HEAD';
    const raw = hasBody ? new Uint8Array(await req.arrayBuffer()) : null;
    const headers: [string, string][] = [];
    req.headers.forEach((v, k) => headers.push([k, v]));
    const call = async <T>(cmd: string, args: unknown): Promise<T> => {
      try {
        return (await invoke(cmd, args)) as T;
      } catch (e) {
        throw new TypeError(toDesktopError(e).message);
      }
    };
    const { rid } = await call<{ rid: number }>('plugin:http|fetch', {
      method: req.method,
      url: req.url,
      headers,
      body: raw && raw.length > 0 ? bytesToBase64(raw) : null,
      timeoutMs: null,
    });
    let done = false;
    const onAbort = () => {
      if (!done) void invoke('plugin:http|fetch_cancel', { rid }).catch(() => undefined);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    const raced = <T>(p: Promise<T>): Promise<T> =>
      signal
        ? Promise.race([
            p,
            new Promise<never>((_, reject) => {
              if (signal.aborted) reject(abortError(signal));
              signal.addEventListener('abort', () => reject(abortError(signal)), { once: true });
            }),
          ])
        : p;
    try {
      const head = await raced(call<SendAnswer>('plugin:http|fetch_send', { rid }));
      const { body } = await raced(call<{ body: string }>('plugin:http|fetch_read_body', { rid }));
      const noBody = req.method === 'HEAD' || [101, 103, 204, 205, 304].includes(head.status);
      const res = new Response(noBody ? null : base64ToBytes(body ?? ''), {
        status: head.status,
        statusText: head.statusText,
        headers: head.headers,
      });
      Object.defineProperty(res, 'url', { value: head.url || req.url });
      return res;
    } finally {
      done = true;
      signal?.removeEventListener('abort', onAbort);
    }
  };
}

/** Replaces the page's fetch so that the maker's hosts go through the plugin. */
export function installFetchRouting(): void {
  const api = scriptApi();
  if (!api || typeof api.core?.invoke !== 'function') return;
  const webFetch = window.fetch.bind(window);
  const viaPlugin = makePluginFetch(api.core.invoke.bind(api.core));
  window.fetch = (input: RequestInfo | URL, init?: RequestInit) =>
    pluginRoute(input, window.location.href) ? viaPlugin(input, init) : webFetch(input, init);
}
