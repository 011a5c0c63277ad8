import { describe, expect, it } from 'vitest';
import { cleanLabel, fastestServer, isRussian, latencyClass, project, splitFlag, tagsOf, toPlaces, COUNTRIES, TIME_ZONES, type ServerItem } from './places';

const s = (index: number, name: string, latencyMs?: number, latencyKind?: ServerItem['latencyKind'], extra: Partial<ServerItem> = {}): ServerItem => ({
  index,
  name,
  protocol: 'vless',
  stub: false,
  ...(latencyMs !== undefined ? { latencyMs } : {}),
  ...(latencyKind ? { latencyKind } : {}),
  ...extra,
});

describe('place parsing', () => {
  it.each([
    ['🇩🇪 Germany / YouTube 🎮', '🇩🇪', 'DE', 'Germany', { youtube: true, games: true, lte: false }],
    ['🇳🇱Amsterdam #2', '🇳🇱', 'NL', 'Amsterdam #2', { youtube: false, games: false, lte: false }],
    ['🇷🇺 Москва (LTE) 📶', '🇷🇺', 'RU', 'Москва (LTE)', { youtube: false, games: false, lte: true }],
    ['🇫🇮 Helsinki ( youtube )', '🇫🇮', 'FI', 'Helsinki', { youtube: true, games: false, lte: false }],
    ['🇹🇷 Стамбул ⚡️ /', '🇹🇷', 'TR', 'Стамбул', { youtube: false, games: false, lte: false }],
    ['Backup server', null, null, 'Backup server', { youtube: false, games: false, lte: false }],
    ['🇺🇸', '🇺🇸', 'US', '🇺🇸', { youtube: false, games: false, lte: false }],
  ])('%s', (name, flag, country, cleaned, tags) => {
    const f = splitFlag(name);
    expect(f.flag).toBe(flag);
    expect(cleanLabel(f.label)).toBe(cleaned);
    expect(tagsOf(name)).toEqual(tags);
    expect(toPlaces([s(0, name)], 'en', () => null)[0]!.country).toBe(country);
  });

  it('a server country field wins over the flag', () => {
    expect(toPlaces([s(0, '🇩🇪 Relay', undefined, undefined, { country: 'nl' })], 'en')[0]!.country).toBe('NL');
  });

  it.each([
    ['en', 'Germany', 'Frankfurt'],
    ['ru', 'Германия', 'Франкфурт'],
    ['de', 'Deutschland', 'Frankfurt'],
    ['fr', 'Allemagne', 'Frankfurt'],
  ])('titles and second lines in %s', (lang, title, city) => {
    const [p] = toPlaces([s(0, '🇩🇪 Germany / YouTube 🎮')], lang);
    expect(p!.title).toBe(title);
    expect(p!.sub).toBe(city);
    expect(p!.region).toBe('europe');
  });

  it('two servers of one country show their own labels; unknown countries fall back', () => {
    const places = toPlaces([s(0, '🇳🇱 Amsterdam 1'), s(1, '🇳🇱 Amsterdam 2 (YouTube)'), s(2, 'My own box'), s(3, '🇦🇷 Buenos Aires')], 'en');
    expect(places.map((p) => [p.title, p.sub, p.region])).toEqual([
      ['Netherlands', 'Amsterdam 1', 'europe'],
      ['Netherlands', 'Amsterdam 2', 'europe'],
      ['My own box', null, 'other'],
      ['Argentina', null, 'other'],
    ]);
    expect(places[3]!.geo).toBeNull();
  });
});

describe('latency class', () => {
  it.each([
    [undefined, undefined, null],
    [-2, undefined, 'unknown'],
    [120, 'unsupported', 'unknown'],
    [-1, 'timeout', 'dead'],
    [0, 'probe', 'dead'],
    [300, 'timeout', 'dead'],
    [1, 'probe', 'fast'],
    [500, 'probe', 'fast'],
    [501, 'approx', 'normal'],
    [1000, 'probe', 'normal'],
    [1001, 'probe', 'slow'],
  ] as const)('%s ms %s', (ms, kind, want) => expect(latencyClass(ms, kind)).toBe(want));
});

describe('fastest server', () => {
  it.each([
    ['lowest wins, first on ties', [s(0, 'A', 90, 'probe'), s(1, 'B', 40, 'probe'), s(2, 'C', 40, 'approx')], 1],
    ['Dutch 80 ms beats Russian 20 ms', [s(0, '🇷🇺 Moscow', 20, 'probe'), s(1, '🇳🇱 Amsterdam', 80, 'probe')], 1],
    ['only Russians answer', [s(0, '🇷🇺 Moscow', 30, 'probe'), s(1, 'Russia 2', 20, 'probe'), s(2, 'NL', -1, 'timeout')], 1],
    ['stubs, timeouts and unsupported are skipped', [s(0, 'A', 5, 'probe', { stub: true }), s(1, 'B', 10, 'timeout'), s(2, 'C', 10, 'unsupported'), s(3, 'D', 300)], 3],
    ['nothing usable', [s(0, 'A', -1, 'timeout')], null],
  ])('%s', (_n, list, want) => expect(fastestServer(list)?.index ?? null).toBe(want));

  it.each([
    ['Москва РФ', true],
    ['Russia-1', true],
    ['Россия', true],
    ['Серверы России', true],
    ['Belarussia', false],
    ['Prussian', false],
    ['РФX', false],
    ['🇷🇺 Fast', true],
  ])('%s counts as Russian: %s', (name, want) => expect(isRussian({ name })).toBe(want));
});

describe('map projection', () => {
  it.each([
    ['left edge on the 50th parallel', -30, 50, 0, 400],
    ['Moscow', 37.62, 55.75, 520.2, 326.1],
    ['London', -0.13, 51.51, 229.8, 381.6],
    ['Dubai', 55.27, 25.2, 655.9, 645.0],
    ['Singapore', 103.82, 1.35, 1029.4, 835.1],
  ])('%s', (_n, lon, lat, x, y) => {
    const [px, py] = project(lon, lat);
    expect(px).toBeCloseTo(x, 0);
    expect(py).toBeCloseTo(y, 0);
  });
  it('clamps latitude to 85 degrees', () => expect(project(0, 89)[1]).toBe(project(0, 85)[1]));
  it('the tables have their entries', () => {
    expect(Object.keys(COUNTRIES)).toHaveLength(46);
    expect(Object.keys(TIME_ZONES)).toHaveLength(49);
  });
});
