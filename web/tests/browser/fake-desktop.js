// A stand-in for the desktop program's script API, installed before the page's own code.
// Plugin calls are answered from window.__fakeDesktop.answers (tests may replace them),
// every call is recorded, and the HTTP plugin's commands reach the fake account service by
// rewriting the maker's hosts to this page's own origin.
(() => {
  const webFetch = window.fetch.bind(window);
  const calls = [];
  const listeners = [];
  const requests = new Map();
  let nextRid = 1;
  const config = Object.assign(
    { hidden: false, makerHosts: /(^|\.)orvantide\.(com|net|org|app|io)$/i, failLaunchInfo: false },
    window.__fakeDesktopConfig || {},
  );
  const answers = {
    'Desktop.launchInfo': () => {
      if (config.failLaunchInfo) throw { message: 'launch info unavailable' };
      return { hidden: config.hidden, platform: 'linux', version: '0.1.2' };
    },
    'Desktop.ready': () => null,
    'Desktop.setTrayLabels': () => null,
    'Desktop.installUpdate': () => new Promise(() => {}),
    'DeviceIdentity.getIdentity': () => ({
      deviceId: 'dev-' + (config.deviceId || 'browser-test'),
      secret: 'secret-' + (config.deviceId || 'browser-test'),
      platform: 'linux',
      appVersion: '0.1.2',
    }),
    'App.getLaunchUrl': () => ({ url: config.launchUrl || null }),
    'Vpn.getStatus': () => ({ state: 'disconnected', error: null, activeIndex: -1, mode: 'main' }),
    'Vpn.listServers': () => ({ servers: [{ index: 0, name: '🇳🇱 Amsterdam', protocol: 'vless', stub: false }] }),
    'Vpn.pingServers': () => ({ results: [], viaForeignVpn: false }),
    'Vpn.setLabels': () => null,
    'Vpn.setRescue': () => null,
  };

  function toUrl(url) {
    const u = new URL(url);
    if (u.protocol === 'https:' && config.makerHosts.test(u.hostname)) {
      return location.origin + u.pathname + u.search;
    }
    throw 'url not allowed on the configured scope: ' + url;
  }

  async function invoke(cmd, args) {
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})), at: Date.now() });
    if (cmd === 'plugin_call') {
      const key = args.plugin + '.' + args.method;
      const answer = answers[key];
      if (!answer) throw { message: `"${key}()" is not implemented on desktop`, code: 'UNIMPLEMENTED' };
      return answer(args.options);
    }
    if (cmd === 'plugin:http|fetch') {
      const target = toUrl(args.url);
      const body = args.body ? Uint8Array.from(atob(args.body), (c) => c.charCodeAt(0)) : undefined;
      const rid = nextRid++;
      requests.set(rid, webFetch(target, { method: args.method, headers: args.headers, body }));
      return { rid };
    }
    if (cmd === 'plugin:http|fetch_send') {
      const res = await requests.get(args.rid);
      const headers = [];
      res.headers.forEach((v, k) => headers.push([k, v]));
      requests.set(args.rid, res);
      return { status: res.status, statusText: res.statusText, url: res.url, headers };
    }
    if (cmd === 'plugin:http|fetch_read_body') {
      const res = await requests.get(args.rid);
      const bytes = new Uint8Array(await res.arrayBuffer());
      requests.delete(args.rid);
      let s = '';
      for (const b of bytes) s += String.fromCharCode(b);
      return { body: btoa(s) };
    }
    if (cmd === 'plugin:http|fetch_cancel') {
      requests.delete(args.rid);
      return null;
    }
    if (cmd.startsWith('window|')) return cmd === 'window|is_visible' ? true : null;
    throw 'unknown command ' + cmd;
  }

  function emit(plugin, event, data) {
    for (const l of listeners.slice()) {
      if (l.event === 'orv://plugin-event') l.callback({ event: l.event, payload: { plugin, event, data } });
    }
  }

  const win = (name) => () => invoke('window|' + name, {});
  window.__fakeDesktop = { calls, answers, emit, config };
  window.__ORV__ = Object.freeze({
    core: Object.freeze({ invoke }),
    event: Object.freeze({
      listen(event, callback) {
        const l = { event, callback };
        listeners.push(l);
        return Promise.resolve(() => listeners.splice(listeners.indexOf(l), 1));
      },
    }),
    window: Object.freeze({
      show: win('show'),
      hide: win('hide'),
      setFocus: win('set_focus'),
      minimize: win('minimize'),
      unminimize: win('unminimize'),
      toggleMaximize: win('toggle_maximize'),
      close: win('close'),
      startDragging: win('start_dragging'),
      isVisible: win('is_visible'),
      isMaximized: win('is_maximized'),
    }),
  });
})();
