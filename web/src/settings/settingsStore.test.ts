import { beforeEach, describe, expect, it } from 'vitest';
import { defaultSettings } from './settings';
import { MAX_REQUEST_BYTES, requestBytes, setSettingsCall, useSettings } from './settingsStore';

const fail = (message: string) => Promise.reject(new Error(message));

describe('settings store errors', () => {
  beforeEach(() => useSettings.setState({ settings: defaultSettings(), loaded: false, everLoaded: false, error: null, errorKind: null, pending: null }));

  it('a failed load is a load error and keeps what was shown', async () => {
    setSettingsCall(() => fail('no answer'));
    await useSettings.getState().load();
    expect(useSettings.getState()).toMatchObject({ loaded: true, error: 'no answer', errorKind: 'load' });
  });

  it('a failed save is a save error and brings the old value back; the next good save clears it', async () => {
    setSettingsCall((m) => (m === 'setSettings' ? fail('engine busy') : Promise.resolve({})));
    await useSettings.getState().patch((s) => void (s.behavior.autoConnectOnAppStart = true));
    expect(useSettings.getState()).toMatchObject({ error: 'engine busy', errorKind: 'save', saving: false });
    expect(useSettings.getState().settings.behavior.autoConnectOnAppStart).toBe(false);
    setSettingsCall((_, o) => Promise.resolve({ settings: o.settings, applied: 'none', willReconnect: false }));
    await useSettings.getState().patch((s) => void (s.behavior.autoConnectOnAppStart = true));
    expect(useSettings.getState()).toMatchObject({ error: null, errorKind: null });
    expect(useSettings.getState().settings.behavior.autoConnectOnAppStart).toBe(true);
  });

  it('a load that fails after a good one keeps the values read and says so', async () => {
    const doc = defaultSettings();
    doc.advanced.mtu = 1400;
    setSettingsCall(() => Promise.resolve({ settings: doc }));
    await useSettings.getState().load();
    setSettingsCall(() => fail('timeout'));
    await useSettings.getState().load();
    expect(useSettings.getState()).toMatchObject({ everLoaded: true, error: 'timeout', errorKind: 'load' });
    expect(useSettings.getState().settings.advanced.mtu).toBe(1400);
  });

  it('a change whose request would pass the engine\'s line limit is refused before it is sent', async () => {
    const sent: unknown[] = [];
    setSettingsCall((_, o) => {
      sent.push(o);
      return Promise.resolve({ settings: o.settings });
    });
    const name = 'x'.repeat(1000) + '.example.com';
    const fits = Math.floor(MAX_REQUEST_BYTES / (name.length + 8));
    await useSettings.getState().patch((s) => void (s.routing.directList = Array.from({ length: fits }, (_, i) => i + name)));
    expect(sent).toHaveLength(1);
    expect(requestBytes(useSettings.getState().settings)).toBeLessThanOrEqual(MAX_REQUEST_BYTES);
    const before = useSettings.getState().settings;
    await useSettings.getState().patch((s) => void s.routing.directList.push(...Array.from({ length: 40 }, (_, i) => 'more' + i + name)));
    expect(sent).toHaveLength(1);
    expect(useSettings.getState()).toMatchObject({ errorKind: 'tooLarge', saving: false });
    expect(useSettings.getState().settings).toBe(before);
    // Multi-byte letters count as the bytes they take on the line.
    expect(requestBytes({ ...before, routing: { ...before.routing, directList: ['пример.рф'] } })).toBeGreaterThan(
      requestBytes({ ...before, routing: { ...before.routing, directList: ['primer.rf'] } }) + 7,
    );
  });
});
