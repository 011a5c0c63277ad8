// Mounted for the whole life of the desktop frame: runs the VPN controller over the
// program's Vpn plugin and publishes its view record.
import { useEffect, useRef } from 'react';
import { useConnectionLink, useSubscription } from '../api/account';
import { local } from '../lib/storage';
import { getLaunchInfo } from '../platform/boot';
import { callPlugin } from '../platform/plugins';
import { listenDesktop } from '../platform/bridge';
import { followAutoFastest, useServers } from '../servers/serverStore';
import { fetchRescue } from './backup';
import { VpnCore, type Pick } from './controller';
import { useVpnView } from './vpnView';

export function storedPick(): Pick {
  try {
    const p = JSON.parse(local.get('orv-server-pick') ?? 'null') as Partial<Pick> | null;
    if (p && typeof p.index === 'number') return { auto: p.auto !== false, index: p.index, ...(p.name ? { name: p.name } : {}) };
  } catch {
    // the default pick
  }
  return { auto: true, index: 0 };
}

let autoDone = false;

export function VpnController() {
  const core = useRef<VpnCore | null>(null);
  const link = useConnectionLink().data?.subscription_url ?? null;
  const sub = useSubscription().data as { subscription?: { is_active?: boolean } | null } | undefined;
  const active = sub?.subscription?.is_active === true;

  useEffect(() => {
    const c = new VpnCore({
      call: (method, options) => callPlugin('Vpn', method, options ?? {}),
      listen: (event, cb) => listenDesktop('Vpn', event, cb),
      now: () => Date.now(),
      visible: () => document.visibilityState === 'visible',
      publish: (s) => useVpnView.setState(s),
    });
    c.pick = storedPick();
    c.pickSource = () => useServers.getState().pick;
    core.current = c;
    useVpnView.setState({
      toggle: () => c.toggle(),
      pause: () => c.pause(),
      stop: () => c.stop(),
      clearHealth: () => c.clearHealth(),
      choose: (pick, options) => c.choose(pick, options),
      adoptPick: (pick) => c.adoptPick(pick),
    });
    c.rescue = fetchRescue;
    c.onSwitchedToOwn = () => useVpnView.setState({ notice: 'app.connect.switchedToOwn' });
    c.mount();
    const offVisible = listenDesktop<{ isActive?: boolean }>('App', 'appStateChange', (d) => {
      if (d?.isActive) void c.refreshStatus();
    });
    return () => {
      offVisible();
      c.unmount();
      core.current = null;
    };
  }, []);

  useEffect(() => {
    const c = core.current;
    if (!c) return;
    c.setLink(link, active);
    if (autoDone || !link || !active) return;
    autoDone = true;
    void callPlugin('Vpn', 'getSettings', {})
      .then((r) => {
        const b = ((r as { settings?: { behavior?: Record<string, unknown> } } | null)?.settings?.behavior ??
          (r as { behavior?: Record<string, unknown> } | null)?.behavior ??
          {}) as Record<string, unknown>;
        const hidden = getLaunchInfo().hidden;
        // The pick follows the stored choice before the connect takes it, so the screen
        // names the server the connect asks for.
        if (typeof b.autoFastestServer === 'boolean') followAutoFastest(b.autoFastestServer);
        if (b.autoConnectOnAppStart === true || (hidden && b.autoConnectOnBoot === true)) c.autoConnect();
      })
      .catch(() => undefined);
  }, [link, active]);

  return null;
}
