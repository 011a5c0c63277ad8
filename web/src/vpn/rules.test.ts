import { describe, expect, it } from 'vitest';
import { addStats, classifyError, isServiceDown, sparkPoints, deriveView, formatBytes, formatRate, formatSessionTime, freshCounters, totals, type Intent } from './rules';

describe('view', () => {
  const at = 10_000;
  it.each<[string, Parameters<typeof deriveView>, string]>([
    ['disconnecting, first 300 ms', ['connected', { kind: 'disconnecting', at }, at + 299, 0, false], 'off'],
    ['disconnecting after 300 ms', ['connected', { kind: 'disconnecting', at }, at + 300, 0, false], 'disconnecting'],
    ['cancelling', ['connecting', { kind: 'cancelling', at }, at, 0, false], 'off'],
    ['switching while connected', ['connected', { kind: 'switching', at }, at, 0, false], 'switching'],
    ['switching while paused falls to the state', ['paused', { kind: 'switching', at }, at, 0, false], 'paused'],
    ['connect pressed, engine still disconnected', ['disconnected', { kind: 'connecting', at, awaiting: true }, at, at, false], 'connecting'],
    ['connected 200 ms after the press', ['connected', null, at + 200, at, false], 'connecting'],
    ['connected 600 ms after the press', ['connected', null, at + 600, at, false], 'on'],
    ['reconnecting', ['reconnecting', null, at, 0, false], 'reconnecting'],
    ['error shown', ['error', null, at, 0, true], 'error'],
    ['disconnected with an error shown', ['disconnected', null, at, 0, true], 'error'],
    ['error state without a text', ['error', null, at, 0, false], 'off'],
  ])('%s', (_, args, want) => expect(deriveView(...args)).toBe(want));

  it('an intent that does not apply falls through', () => {
    const i: Intent = { kind: 'connecting', at };
    expect(deriveView('paused', i, at, 0, false)).toBe('paused');
  });
});

describe('error classes', () => {
  it.each([
    ['Request timed out', 'app.connect.error.timeout'],
    ['context deadline exceeded', 'app.connect.error.timeout'],
    ['subscription is required', 'app.connect.error.noLink'],
    ['subscription, is-required', 'app.connect.error.noLink'],
    ['subscription_is_required', null],
    ['Нет ссылки на подписку', 'app.connect.error.noLink'],
    ['HTTP 403', 'app.connect.error.subscriptionInvalid'],
    ['code 4031', null],
    ['Subscription expired', 'app.connect.error.subscriptionInvalid'],
    ['Подписка истекла', 'app.connect.error.subscriptionInvalid'],
    ['dial tcp: connection refused', 'app.connect.error.network'],
    ['no such host', 'app.connect.error.network'],
    ['permission denied', 'app.connect.error.permission'],
    ['Отменено пользователем', 'app.connect.error.canceled'],
    ['socks inbound failed', 'app.connect.error.startFailed'],
    ['пустой список серверов', 'app.connect.error.noServers'],
    ['The Orvantide VPN service is not running', null],
    ['The VPN service did not answer in time', null],
    ['', null],
  ])('%j', (text, key) => expect(classifyError(text)).toBe(key));
});

describe('engine not running', () => {
  it.each([
    ['The Orvantide VPN service is not running', true],
    ['service_unavailable', true],
    ['dial tcp: connection refused', false],
    ['', false],
  ])('%j', (text, want) => expect(isServiceDown(text)).toBe(want));
});

describe('units', () => {
  it.each([
    [0, 'app.desktop.units.kb', '0'],
    [1023 * 1024, 'app.desktop.units.kb', '1,023'],
    [1024 * 1024, 'app.desktop.units.mb', '1'],
    [1.5 * 1024 ** 3, 'app.desktop.units.gb', '1.5'],
  ])('%d bytes', (b, key, value) => expect(formatBytes(b, 'en')).toEqual({ key, value }));

  it.each([
    [0, 'app.desktop.units.kbps', '0'],
    [124_999, 'app.desktop.units.kbps', '1,000'],
    [125_000, 'app.desktop.units.mbps', '1.0'],
    [12_500_000, 'app.desktop.units.mbps', '100'],
    [1_234_567, 'app.desktop.units.mbps', '9.9'],
  ])('%d bytes per second', (b, key, value) => expect(formatRate(b, 'en')).toEqual({ key, value }));

  it('Russian numbers keep Latin digits and the Russian decimal sign', () => {
    expect(formatBytes(1.5 * 1024 ** 3, 'ru').value).toBe('1,5');
    expect(formatBytes(1.5 * 1024 ** 3, 'ar').value).toMatch(/^1.5$/);
  });

  it.each([
    [0, '00:00'],
    [59, '00:59'],
    [61, '01:01'],
    [3600, '1:00:00'],
    [3661, '1:01:01'],
    [36000, '10:00'],
    [36059 + 60, '10:01'],
  ])('%d s -> %s', (s, want) => expect(formatSessionTime(s)).toBe(want));
});

describe('counters', () => {
  it('engine counters falling back to zero do not make the totals drop', () => {
    let c = freshCounters();
    c = addStats(c, { downTotal: 1000, upTotal: 100, downlink: 10, uplink: 1 });
    c = addStats(c, { downTotal: 5000, upTotal: 300, downlink: 20, uplink: 2 });
    c = addStats(c, { downTotal: 200, upTotal: 50, downlink: 30, uplink: 3 });
    expect(totals(c)).toEqual({ down: 5200, up: 350 });
    c = addStats(c, { downTotal: 300, upTotal: 60, downlink: 40, uplink: 4 });
    expect(c.samples.map((s) => s.down)).toEqual([20, 30, 40]);
  });
});

describe('speed line', () => {
  const ys = (values: number[]) => sparkPoints(values, 80, 22).split(' ').map((p) => Number(p.split(',')[1]));
  it('a rate the dock reads as 0 Kbps draws flat, not a full-height comb', () => {
    const y = ys(Array.from({ length: 60 }, (_, i) => (i % 2 ? 40 : 0)));
    expect(Math.max(...y) - Math.min(...y)).toBeLessThan(0.5);
  });
  it('a real rate fills the height; 60 points always span the width', () => {
    const y = ys([0, 250_000, 0]);
    expect(Math.max(...y) - Math.min(...y)).toBeGreaterThan(17);
    expect(sparkPoints([], 80, 22).split(' ')).toHaveLength(60);
    expect(sparkPoints(Array(90).fill(1), 80, 22).split(' ')).toHaveLength(60);
  });
});
