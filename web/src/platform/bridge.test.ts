import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { desktopCall, dispatchPluginEvent, listenDesktop, resetListeners, toDesktopError } from './bridge';
import { callPlugin, nativeCallback, nativePromise } from './plugins';

function installApi(invoke: (cmd: string, args: unknown) => Promise<unknown>) {
  window.__ORV__ = {
    core: { invoke },
    event: { listen: async () => () => undefined },
    window: {} as never,
  };
}

beforeEach(() => resetListeners());
afterEach(() => {
  delete window.__ORV__;
});

describe('desktopCall', () => {
  it('fails at once outside the program', async () => {
    await expect(desktopCall('Vpn', 'getStatus')).rejects.toThrow('Not running in the desktop app');
  });

  it('sends one plugin_call with the options', async () => {
    const invoke = vi.fn(async () => ({ state: 'connected' }));
    installApi(invoke);
    await expect(desktopCall('Vpn', 'getStatus')).resolves.toEqual({ state: 'connected' });
    expect(invoke).toHaveBeenCalledWith('plugin_call', { plugin: 'Vpn', method: 'getStatus', options: {} });
  });

  it.each([
    [{ message: 'engine down', code: 'daemon_unavailable' }, 'engine down', 'daemon_unavailable'],
    [{ message: 'no code' }, 'no code', undefined],
    ['a thrown text', 'a thrown text', undefined],
    [42, 'Desktop call failed', undefined],
    [null, 'Desktop call failed', undefined],
    [{ message: 7 }, 'Desktop call failed', undefined],
  ])('maps %j', async (thrown, message, code) => {
    installApi(async () => {
      throw thrown;
    });
    const err = (await desktopCall('Vpn', 'connect').catch((e: unknown) => e)) as Error & { code?: string };
    expect(err).toBeInstanceOf(Error);
    expect(err.message).toBe(message);
    expect(err.code).toBe(code);
    expect(toDesktopError(thrown).message).toBe(message);
  });
});

describe('plugin runtime', () => {
  it('answers locally without a native call', async () => {
    const invoke = vi.fn(async () => null);
    installApi(invoke);
    expect(await callPlugin('PushSupport', 'isAvailable')).toEqual({ available: false });
    expect(await callPlugin('Share', 'canShare')).toEqual({ value: true });
    expect(await callPlugin('SystemUi', 'apply', { mode: 'dark' })).toBeUndefined();
    expect(await callPlugin('Vpn', 'getRescue')).toEqual({});
    expect(await callPlugin('App', 'getState')).toEqual({ isActive: true });
    expect(await callPlugin('Vpn', 'removeAllListeners')).toBeUndefined();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('shares by copying text and url to the clipboard', async () => {
    const writeText = vi.fn(async () => undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    await callPlugin('Share', 'share', { title: 'T', text: 'Hello', url: 'https://x.test/' });
    expect(writeText).toHaveBeenCalledWith('Hello\nhttps://x.test/');
    await callPlugin('Share', 'share', { title: 'only a title' });
    expect(writeText).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['Links', 'close', '"Links.close()" is not implemented on desktop'],
    ['Purchases', 'buy', '"Purchases" plugin is not implemented on desktop'],
  ])('%s.%s is not implemented', async (plugin, method, message) => {
    installApi(async () => null);
    await expect(callPlugin(plugin, method)).rejects.toMatchObject({ message, code: 'UNIMPLEMENTED' });
  });

  it('header methods go to the program', async () => {
    const invoke = vi.fn(async () => ({ url: 'orvantide://x' }));
    installApi(invoke);
    await callPlugin('App', 'getLaunchUrl');
    expect(invoke).toHaveBeenCalledWith('plugin_call', { plugin: 'App', method: 'getLaunchUrl', options: {} });
  });

  it('only addListener is a callback method', () => {
    const cb = vi.fn();
    expect(nativeCallback('Vpn', 'connect', {}, cb)).toBe('');
    expect(cb.mock.calls[0]?.[1]?.message).toBe('Vpn.connect is not a callback method');
  });
});

describe('listeners', () => {
  it('run in registration order, survive a throwing neighbour, and go away one by one', async () => {
    const seen: string[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const offA = listenDesktop('Vpn', 'state', (d) => seen.push('a' + JSON.stringify(d)));
    listenDesktop('Vpn', 'state', () => {
      throw new Error('boom');
    });
    const id = nativeCallback('Vpn', 'addListener', { eventName: 'state' }, (d) => seen.push('c' + JSON.stringify(d)));
    expect(id).toBe('cap-3');
    dispatchPluginEvent('Vpn', 'state', 1);
    dispatchPluginEvent('Vpn', 'stats', 2);
    expect(seen).toEqual(['a1', 'c1']);
    expect(spy).toHaveBeenCalledOnce();
    offA();
    await nativePromise('Vpn', 'removeListener', { callbackId: id });
    dispatchPluginEvent('Vpn', 'state', 3);
    expect(seen).toEqual(['a1', 'c1']);
  });
});
