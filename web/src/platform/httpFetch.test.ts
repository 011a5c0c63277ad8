import { describe, expect, it, vi } from 'vitest';
import { base64ToBytes, bytesToBase64, isMakerHost, makePluginFetch, pluginRoute } from './httpFetch';

const domains = ['orvantide.com', 'orvantide.app'];

describe('fetch routing', () => {
  it.each([
    ['https://cabinet.orvantide.com/api/x', true],
    ['https://ORVANTIDE.com/', true],
    ['https://a.b.orvantide.app/', true],
    ['http://cabinet.orvantide.com/api/x', false],
    ['https://orvantide.com.evil.test/', false],
    ['https://evilorvantide.com/', false],
    ['/api/relative', false],
    ['wss://cabinet.orvantide.com/', false],
    ['not a url at all', false],
  ])('%s through the plugin: %s', (url, want) => {
    expect(pluginRoute(url, 'orv://localhost/index.html', domains) !== null).toBe(want);
  });

  it('accepts URL objects and requests', () => {
    expect(pluginRoute(new URL('https://x.orvantide.com/'), 'orv://localhost/', domains)).not.toBeNull();
    expect(isMakerHost('orvantide.com.', domains)).toBe(true);
  });

  it('round-trips bytes through base64', () => {
    const bytes = new Uint8Array(70000).map((_, i) => i % 251);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });

  it('speaks the four plugin commands', async () => {
    const invoke = vi.fn(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'plugin:http|fetch') {
        expect(args.method).toBe('POST');
        expect(args.url).toBe('https://cabinet.orvantide.com/api/a');
        expect(atob(args.body as string)).toBe('{"x":1}');
        expect(args.headers).toContainEqual(['content-type', 'application/json']);
        return { rid: 7 };
      }
      if (cmd === 'plugin:http|fetch_send') {
        return { status: 201, statusText: 'Created', url: 'https://cabinet.orvantide.com/api/a', headers: [['x-a', 'b']] };
      }
      if (cmd === 'plugin:http|fetch_read_body') return { body: btoa('{"ok":true}') };
      throw new Error('unexpected ' + cmd);
    });
    const f = makePluginFetch(invoke as never);
    const res = await f('https://cabinet.orvantide.com/api/a', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{"x":1}',
    });
    expect(res.status).toBe(201);
    expect(res.headers.get('x-a')).toBe('b');
    expect(await res.json()).toEqual({ ok: true });
  });

  it('a refused URL rejects like a network failure; an abort cancels the request', async () => {
    const refused = makePluginFetch(async () => {
      throw 'url not allowed on the configured scope: https://x';
    });
    await expect(refused('https://x.orvantide.com/')).rejects.toThrow(TypeError);

    const cancelled: unknown[] = [];
    const hanging = makePluginFetch(async (cmd, args) => {
      if (cmd === 'plugin:http|fetch') return { rid: 3 };
      if (cmd === 'plugin:http|fetch_cancel') {
        cancelled.push(args);
        return null;
      }
      return new Promise(() => undefined);
    });
    const ctl = new AbortController();
    const p = hanging('https://x.orvantide.com/', { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 0));
    ctl.abort();
    await expect(p).rejects.toBeDefined();
    expect(cancelled).toEqual([{ rid: 3 }]);
  });
});
