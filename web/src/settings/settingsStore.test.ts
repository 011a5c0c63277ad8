import { beforeEach, describe, expect, it } from 'vitest';
import { defaultSettings } from './settings';
import { setSettingsCall, useSettings } from './settingsStore';

const fail = (message: string) => Promise.reject(new Error(message));

describe('settings store errors', () => {
  beforeEach(() => useSettings.setState({ settings: defaultSettings(), loaded: false, error: null, errorKind: null, pending: null }));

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
});
