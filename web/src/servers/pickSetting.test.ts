import { beforeEach, describe, expect, it } from 'vitest';
import { defaultCapabilities, defaultSettings, type SettingsDoc } from '../settings/settings';
import { setSettingsCall, useSettings } from '../settings/settingsStore';
import { saveAutoFastest } from './pickSetting';

// The engine's copy differs from the page's defaults, so a document sent without reading it
// first would show.
function engine(opts: { failGet?: boolean } = {}) {
  const doc = defaultSettings();
  doc.routing.bypassLan = false;
  doc.dns.mode = 'custom';
  doc.dns.servers = ['9.9.9.9'];
  const sent: SettingsDoc[] = [];
  setSettingsCall(async (method, o) => {
    if (method === 'getSettings') {
      if (opts.failGet) throw new Error('engine unreachable');
      return { settings: structuredClone(doc), capabilities: {} };
    }
    const s = (o as { settings: SettingsDoc }).settings;
    sent.push(structuredClone(s));
    return { settings: s, applied: 'none', willReconnect: false };
  });
  return { sent };
}

describe('the pick writes behavior.autoFastestServer', () => {
  beforeEach(() => {
    useSettings.setState({ settings: defaultSettings(), capabilities: defaultCapabilities(), loaded: false, saving: false, error: null, pending: null });
  });

  it('reads the engine first and keeps its other settings', async () => {
    const e = engine();
    await saveAutoFastest(true);
    expect(e.sent).toHaveLength(1);
    expect(e.sent[0]!.behavior.autoFastestServer).toBe(true);
    expect(e.sent[0]!.routing.bypassLan).toBe(false);
    expect(e.sent[0]!.dns.servers).toEqual(['9.9.9.9']);
    expect(useSettings.getState().settings.behavior.autoFastestServer).toBe(true);
    // Back to a fixed server: written again; the same choice twice is written once.
    await saveAutoFastest(false);
    await saveAutoFastest(false);
    expect(e.sent.map((s) => s.behavior.autoFastestServer)).toEqual([true, false]);
  });

  it('sends nothing when the setting already matches', async () => {
    const e = engine();
    await saveAutoFastest(false);
    expect(e.sent).toHaveLength(0);
  });

  it('sends nothing when the settings cannot be read', async () => {
    const e = engine({ failGet: true });
    await saveAutoFastest(true);
    expect(e.sent).toHaveLength(0);
    expect(useSettings.getState().error).toBe('engine unreachable');
  });
});
