import { describe, expect, it } from 'vitest';
import { defaultSettings, isDnsAddress, normalizeSettings } from './settings';

describe('normalizeSettings', () => {
  const d = defaultSettings();
  it.each([
    ['nothing', undefined, d],
    ['a string', 'garbage', d],
    ['an array', [1, 2], d],
    ['groups of the wrong type', { routing: 'x', dns: [1], apps: null, behavior: 5, advanced: true }, d],
  ])('%s gives the defaults', (_n, input, want) => expect(normalizeSettings(input)).toEqual(want));

  it.each([
    ['profile with a capital letter', { routing: { profile: 'Custom' } }, (s: typeof d) => s.routing.profile, 'auto'],
    ['unknown quic', { routing: { quic: 'maybe' } }, (s: typeof d) => s.routing.quic, 'panel'],
    ['dns mode kept', { dns: { mode: 'custom' } }, (s: typeof d) => s.dns.mode, 'custom'],
    ['apps mode kept', { apps: { mode: 'blocklist' } }, (s: typeof d) => s.apps.mode, 'blocklist'],
    ['bypassLan as a string', { routing: { bypassLan: 'false' } }, (s: typeof d) => s.routing.bypassLan, true],
    ['bypassLan false', { routing: { bypassLan: false } }, (s: typeof d) => s.routing.bypassLan, false],
    ['boot flag as a number', { behavior: { autoConnectOnBoot: 1 } }, (s: typeof d) => s.behavior.autoConnectOnBoot, false],
    ['lists cleaned', { routing: { directList: [' ya.ru ', 'ya.ru', '', 5, null, 'geoip:ru'] } }, (s: typeof d) => s.routing.directList, ['ya.ru', 'geoip:ru']],
    ['proxyList not a list', { routing: { proxyList: 'a.com' } }, (s: typeof d) => s.routing.proxyList, []],
    ['empty tunnelDns', { dns: { tunnelDns: ['  '] } }, (s: typeof d) => s.dns.tunnelDns, ['1.1.1.1', '8.8.8.8']],
    ['own tunnelDns', { dns: { tunnelDns: ['9.9.9.9'] } }, (s: typeof d) => s.dns.tunnelDns, ['9.9.9.9']],
    ['mtu rounded', { advanced: { mtu: 1400.5 } }, (s: typeof d) => s.advanced.mtu, 1401],
    ['mtu too small', { advanced: { mtu: 100 } }, (s: typeof d) => s.advanced.mtu, 1280],
    ['mtu too large', { advanced: { mtu: 20000 } }, (s: typeof d) => s.advanced.mtu, 9000],
    ['mtu as text', { advanced: { mtu: '1500' } }, (s: typeof d) => s.advanced.mtu, 8500],
    ['mtu not finite', { advanced: { mtu: Infinity } }, (s: typeof d) => s.advanced.mtu, 8500],
  ])('%s', (_n, input, get, want) => expect(get(normalizeSettings(input))).toEqual(want));

  it('keeps other groups when one is damaged and returns a fresh copy', () => {
    const input = { routing: { profile: 'global' }, advanced: 'x' };
    const out = normalizeSettings(input);
    expect(out.routing.profile).toBe('global');
    expect(out.advanced).toEqual(d.advanced);
    out.dns.tunnelDns.push('x');
    expect(defaultSettings().dns.tunnelDns).toEqual(['1.1.1.1', '8.8.8.8']);
  });
});

describe('DNS address test', () => {
  it.each([
    ['1.1.1.1', true],
    [' 8.8.8.8 ', true],
    ['01.2.3.4', true],
    ['256.1.1.1', false],
    ['2606:4700:4700::1111', true],
    ['::', true],
    ['::ffff:1.2.3.4', false],
    ['1.1.1.1:53', false],
    ['https://1.1.1.1:443/dns-query', false],
    ['https://1.1.1.1/dns-query', true],
    ['HTTPS://Dns.Example.COM/dns-query', true],
    ['https://[2606:4700:4700::1111]/dns-query', true],
    ['tls://1.1.1.1', false],
    ['dns.google', false],
    ['tcp://9.9.9.9', true],
    ['quic+local://dns.adguard-dns.com', true],
    ['https://localhost/dns-query', false],
    ['https://', false],
    ['', false],
  ])('%s → %s', (text, want) => expect(isDnsAddress(text)).toBe(want));
});
