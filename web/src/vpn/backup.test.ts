import { beforeEach, describe, expect, it, vi } from 'vitest';
import { mergeRescue, readRescue, refreshBackupLink, resolveBackupLink, syncRescueAtStart, validIssued } from './backup';

const engineCalls: { method: string; options: unknown }[] = [];

beforeEach(() => {
  localStorage.clear();
  engineCalls.length = 0;
  window.__ORV__ = {
    core: {
      invoke: async (_cmd: string, args: unknown) => {
        const a = args as { method: string; options: unknown };
        engineCalls.push({ method: a.method, options: a.options });
        return null;
      },
    },
    event: { listen: async () => () => undefined },
    window: {} as never,
  };
});

const answering = (status: number, body: unknown) =>
  vi.fn(async () => new Response(typeof body === 'string' ? body : JSON.stringify(body), { status })) as unknown as typeof fetch;

describe('backup link', () => {
  it('enabled false switches the backup VPN off whatever else is known', async () => {
    mergeRescue(undefined, 'https://rescue.example/b', 3);
    await refreshBackupLink(answering(200, { enabled: false }));
    expect(resolveBackupLink('https://builtin.example/x')).toBeNull();
  });

  it('enabled without a url removes the key: the rescue link, then the built-in one serve', async () => {
    localStorage.setItem('orv-backup-sub', 'https://old.example/');
    await refreshBackupLink(answering(200, { enabled: true }));
    expect(localStorage.getItem('orv-backup-sub')).toBeNull();
    expect(resolveBackupLink('https://builtin.example/x')).toBe('https://builtin.example/x');
    mergeRescue(undefined, 'https://rescue.example/b', 1);
    expect(resolveBackupLink('https://builtin.example/x')).toBe('https://rescue.example/b');
  });

  it.each([
    [500, { url: 'https://x.example/' }],
    [200, 'not json'],
    [200, '"a text"'],
  ])('answer %d %j changes nothing', async (status, body) => {
    localStorage.setItem('orv-backup-sub', 'https://kept.example/');
    await refreshBackupLink(answering(status, body));
    expect(resolveBackupLink()).toBe('https://kept.example/');
  });

  it('stores an announced link', async () => {
    await refreshBackupLink(answering(200, { enabled: true, url: 'HTTPS://b.example/s' }));
    expect(resolveBackupLink()).toBe('HTTPS://b.example/s');
  });
});

describe('rescue addresses', () => {
  it.each([
    [5, 5],
    ['7', 7],
    [7.9, 7],
    [0, undefined],
    [-1, undefined],
    ['x', undefined],
    [Infinity, undefined],
    [null, undefined],
  ])('issue stamp %j -> %j', (v, want) => expect(validIssued(v)).toBe(want));

  it('older news is ignored, the same stamp merges, a mirror alone keeps the backup link', () => {
    expect(mergeRescue('https://m1.example/', 'https://b1.example/', 7)).toBe(true);
    expect(mergeRescue('https://m2.example/', undefined, 5)).toBe(false);
    expect(readRescue().subMirror).toBe('https://m1.example/');
    expect(mergeRescue('https://m3.example/', undefined, 7)).toBe(true);
    expect(readRescue()).toMatchObject({ subMirror: 'https://m3.example/', backupSub: 'https://b1.example/', issued: 7 });
    expect(engineCalls.at(-1)).toEqual({
      method: 'setRescue',
      options: { subMirror: 'https://m3.example/', backupSub: 'https://b1.example/', issued: 7 },
    });
  });

  it('links that are not http(s) change nothing and send nothing', () => {
    expect(mergeRescue('ftp://m.example/', 'javascript:alert(1)', 9)).toBe(false);
    expect(localStorage.getItem('orv-rescue')).toBeNull();
    expect(engineCalls).toHaveLength(0);
  });

  it('at start the stored record goes to the engine (the desktop has no rescue of its own)', async () => {
    mergeRescue('https://m.example/', undefined, 2);
    engineCalls.length = 0;
    await syncRescueAtStart();
    expect(engineCalls.map((c) => c.method)).toEqual(['setRescue']);
  });
});
