// The VPN settings document as the page edits it: defaults, the page-side clean-up, and the
// DNS server address test. The engine cleans the document again and its answer wins.

export interface SettingsDoc {
  version: 1;
  routing: {
    profile: 'auto' | 'global' | 'custom';
    quic: 'panel' | 'on' | 'off';
    bypassLan: boolean;
    proxyList: string[];
    directList: string[];
    blockList: string[];
  };
  dns: { mode: 'panel' | 'custom' | 'system'; servers: string[]; tunnelDns: string[]; forceThroughVpn: boolean };
  apps: { mode: 'off' | 'allowlist' | 'blocklist'; packages: string[] };
  behavior: { autoConnectOnAppStart: boolean; autoConnectOnBoot: boolean; autoFastestServer: boolean };
  advanced: { ipv6: boolean; mtu: number; sniffing: boolean; sniffRouteOnly: boolean; allowBypass: boolean };
}

export interface Capabilities {
  perApp: boolean;
  appIcons: boolean;
  alwaysOnHint: boolean;
  bootAutoConnect: boolean;
  customDns: boolean;
  mtu: boolean;
  ipv6Toggle: boolean;
  quickTile?: boolean;
  quickTileRequest?: boolean;
}

export const MTU_MIN = 1280;
export const MTU_MAX = 9000;
export const MTU_DEFAULT = 8500;

export function defaultSettings(): SettingsDoc {
  return {
    version: 1,
    routing: { profile: 'auto', quic: 'panel', bypassLan: true, proxyList: [], directList: [], blockList: [] },
    dns: { mode: 'panel', servers: [], tunnelDns: ['1.1.1.1', '8.8.8.8'], forceThroughVpn: true },
    apps: { mode: 'off', packages: [] },
    behavior: { autoConnectOnAppStart: false, autoConnectOnBoot: false, autoFastestServer: false },
    advanced: { ipv6: true, mtu: MTU_DEFAULT, sniffing: true, sniffRouteOnly: false, allowBypass: false },
  };
}

export const defaultCapabilities = (): Capabilities => ({
  perApp: false,
  appIcons: false,
  alwaysOnHint: false,
  bootAutoConnect: false,
  customDns: true,
  mtu: true,
  ipv6Toggle: true,
});

type Obj = Record<string, unknown>;
const group = (v: unknown): Obj => (v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : {});
const oneOf = <T extends string>(v: unknown, allowed: readonly T[], def: T): T => (allowed.includes(v as T) ? (v as T) : def);
const bool = (v: unknown, def: boolean) => (typeof v === 'boolean' ? v : def);

function list(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  const out: string[] = [];
  for (const x of v) {
    if (typeof x !== 'string') continue;
    const t = x.trim();
    if (t !== '' && !out.includes(t)) out.push(t);
  }
  return out;
}

function mtu(v: unknown): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return MTU_DEFAULT;
  return Math.min(MTU_MAX, Math.max(MTU_MIN, Math.round(v)));
}

/** A clean copy of any stored or received document. */
export function normalizeSettings(input: unknown): SettingsDoc {
  const d = defaultSettings();
  const top = group(input);
  const r = group(top.routing);
  const n = group(top.dns);
  const a = group(top.apps);
  const b = group(top.behavior);
  const v = group(top.advanced);
  const tunnelDns = list(n.tunnelDns);
  return {
    version: 1,
    routing: {
      profile: oneOf(r.profile, ['auto', 'global', 'custom'] as const, d.routing.profile),
      quic: oneOf(r.quic, ['panel', 'on', 'off'] as const, d.routing.quic),
      bypassLan: bool(r.bypassLan, d.routing.bypassLan),
      proxyList: list(r.proxyList),
      directList: list(r.directList),
      blockList: list(r.blockList),
    },
    dns: {
      mode: oneOf(n.mode, ['panel', 'custom', 'system'] as const, d.dns.mode),
      servers: list(n.servers),
      tunnelDns: tunnelDns.length > 0 ? tunnelDns : d.dns.tunnelDns,
      forceThroughVpn: bool(n.forceThroughVpn, d.dns.forceThroughVpn),
    },
    apps: { mode: oneOf(a.mode, ['off', 'allowlist', 'blocklist'] as const, d.apps.mode), packages: list(a.packages) },
    behavior: {
      autoConnectOnAppStart: bool(b.autoConnectOnAppStart, false),
      autoConnectOnBoot: bool(b.autoConnectOnBoot, false),
      autoFastestServer: bool(b.autoFastestServer, false),
    },
    advanced: {
      ipv6: bool(v.ipv6, true),
      mtu: mtu(v.mtu),
      sniffing: bool(v.sniffing, true),
      sniffRouteOnly: bool(v.sniffRouteOnly, false),
      allowBypass: bool(v.allowBypass, false),
    },
  };
}

export function isIpLiteral(text: string): boolean {
  const t = text.trim();
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(t);
  if (v4) return v4.slice(1).every((g) => Number(g) <= 255);
  return t.includes(':') && /^[0-9a-fA-F:]+$/.test(t);
}

const SCHEMES = ['https://', 'tcp://', 'quic://', 'https+local://', 'tcp+local://', 'quic+local://'];

/** Whether a text can serve as a custom DNS server. */
export function isDnsAddress(text: string): boolean {
  const t = text.trim().toLowerCase();
  if (isIpLiteral(t)) return true;
  const scheme = SCHEMES.find((s) => t.startsWith(s));
  if (!scheme) return false;
  const rest = t.slice(scheme.length);
  const slash = rest.indexOf('/');
  const host = (slash < 0 ? rest : rest.slice(0, slash)).replace(/[[\]]/g, '');
  return isIpLiteral(host) || /^[a-z0-9.-]+\.[a-z]{2,}$/.test(host);
}

export const DOH_PRESETS: { name: string; url: string }[] = [
  { name: 'Cloudflare', url: 'https://1.1.1.1/dns-query' },
  { name: 'Google', url: 'https://8.8.8.8/dns-query' },
  { name: 'Quad9', url: 'https://9.9.9.9/dns-query' },
  { name: 'AdGuard', url: 'https://94.140.14.14/dns-query' },
];

export const RULE_PRESETS: Record<'proxyList' | 'directList' | 'blockList', { value: string; key: string }[]> = {
  proxyList: [],
  directList: [
    { value: 'geosite:category-ru', key: 'app.settings.rules.presets.categoryRu' },
    { value: 'geoip:ru', key: 'app.settings.rules.presets.geoipRu' },
    { value: 'geosite:category-gov-ru', key: 'app.settings.rules.presets.govRu' },
  ],
  blockList: [{ value: 'geosite:category-ads-all', key: 'app.settings.rules.presets.ads' }],
};
