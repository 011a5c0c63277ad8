// Server names turned into places (flag, country, city, tags), latency classes, the
// fastest server, and the map's projection. Pure functions only.

export type LatencyKind = 'probe' | 'approx' | 'timeout' | 'unsupported';

export interface ServerItem {
  index: number;
  name: string;
  protocol: string;
  stub: boolean;
  country?: string;
  latencyMs?: number;
  latencyKind?: LatencyKind;
}

export type Region = 'europe' | 'asia' | 'america' | 'other';

export interface Place {
  server: ServerItem;
  flag: string | null;
  country: string | null;
  region: Region;
  title: string;
  sub: string | null;
  tags: { youtube: boolean; games: boolean; lte: boolean };
  geo: { lon: number; lat: number } | null;
}

export interface CountryInfo {
  region: Region;
  ru: string;
  en: string;
  lon: number;
  lat: number;
  /** ISO 3166 numeric code, as the land outline names countries. */
  num: string;
}

const c = (region: Region, ru: string, en: string, lon: number, lat: number, num: string): CountryInfo => ({ region, ru, en, lon, lat, num });

export const COUNTRIES: Record<string, CountryInfo> = {
  NL: c('europe', 'Амстердам', 'Amsterdam', 4.9, 52.37, '528'),
  DE: c('europe', 'Франкфурт', 'Frankfurt', 8.68, 50.11, '276'),
  SE: c('europe', 'Стокгольм', 'Stockholm', 18.07, 59.33, '752'),
  FI: c('europe', 'Хельсинки', 'Helsinki', 24.94, 60.17, '246'),
  LV: c('europe', 'Рига', 'Riga', 24.11, 56.95, '428'),
  LT: c('europe', 'Вильнюс', 'Vilnius', 25.28, 54.69, '440'),
  EE: c('europe', 'Таллин', 'Tallinn', 24.75, 59.44, '233'),
  GB: c('europe', 'Лондон', 'London', -0.13, 51.51, '826'),
  FR: c('europe', 'Париж', 'Paris', 2.35, 48.86, '250'),
  PL: c('europe', 'Варшава', 'Warsaw', 21.01, 52.23, '616'),
  CH: c('europe', 'Цюрих', 'Zurich', 8.54, 47.38, '756'),
  AT: c('europe', 'Вена', 'Vienna', 16.37, 48.21, '040'),
  CZ: c('europe', 'Прага', 'Prague', 14.42, 50.08, '203'),
  ES: c('europe', 'Мадрид', 'Madrid', -3.7, 40.42, '724'),
  IT: c('europe', 'Милан', 'Milan', 9.19, 45.46, '380'),
  NO: c('europe', 'Осло', 'Oslo', 10.75, 59.91, '578'),
  DK: c('europe', 'Копенгаген', 'Copenhagen', 12.57, 55.68, '208'),
  IE: c('europe', 'Дублин', 'Dublin', -6.26, 53.35, '372'),
  RO: c('europe', 'Бухарест', 'Bucharest', 26.1, 44.43, '642'),
  BG: c('europe', 'София', 'Sofia', 23.32, 42.7, '100'),
  MD: c('europe', 'Кишинёв', 'Chisinau', 28.86, 47.01, '498'),
  RS: c('europe', 'Белград', 'Belgrade', 20.46, 44.79, '688'),
  RU: c('europe', 'Москва', 'Moscow', 37.62, 55.75, '643'),
  BY: c('europe', 'Минск', 'Minsk', 27.56, 53.9, '112'),
  UA: c('europe', 'Киев', 'Kyiv', 30.52, 50.45, '804'),
  TR: c('asia', 'Стамбул', 'Istanbul', 28.98, 41.01, '792'),
  GE: c('asia', 'Тбилиси', 'Tbilisi', 44.79, 41.72, '268'),
  AM: c('asia', 'Ереван', 'Yerevan', 44.51, 40.18, '051'),
  AZ: c('asia', 'Баку', 'Baku', 49.87, 40.41, '031'),
  KZ: c('asia', 'Алматы', 'Almaty', 76.89, 43.24, '398'),
  UZ: c('asia', 'Ташкент', 'Tashkent', 69.24, 41.3, '860'),
  KG: c('asia', 'Бишкек', 'Bishkek', 74.59, 42.87, '417'),
  AE: c('asia', 'Дубай', 'Dubai', 55.27, 25.2, '784'),
  SA: c('asia', 'Эр-Рияд', 'Riyadh', 46.68, 24.71, '682'),
  IL: c('asia', 'Тель-Авив', 'Tel Aviv', 34.78, 32.09, '376'),
  IN: c('asia', 'Мумбаи', 'Mumbai', 72.88, 19.08, '356'),
  SG: c('asia', 'Сингапур', 'Singapore', 103.82, 1.35, '702'),
  HK: c('asia', 'Гонконг', 'Hong Kong', 114.17, 22.32, '344'),
  CN: c('asia', 'Гонконг', 'Hong Kong', 114.17, 22.32, '156'),
  JP: c('asia', 'Токио', 'Tokyo', 139.69, 35.69, '392'),
  KR: c('asia', 'Сеул', 'Seoul', 126.98, 37.57, '410'),
  US: c('america', 'Нью-Йорк', 'New York', -74.01, 40.71, '840'),
  CA: c('america', 'Торонто', 'Toronto', -79.38, 43.65, '124'),
  BR: c('america', 'Сан-Паулу', 'São Paulo', -46.63, -23.55, '076'),
  AU: c('other', 'Сидней', 'Sydney', 151.21, -33.87, '036'),
  ZA: c('other', 'Йоханнесбург', 'Johannesburg', 28.05, -26.2, '710'),
};

/** Where the user is, guessed from the system time zone: [lon, lat]. */
export const TIME_ZONES: Record<string, [number, number]> = {
  'Europe/Moscow': [37.62, 55.75],
  'Europe/Kirov': [49.66, 58.6],
  'Europe/Volgograd': [44.5, 48.71],
  'Europe/Samara': [50.15, 53.2],
  'Europe/Saratov': [46.03, 51.53],
  'Europe/Ulyanovsk': [48.4, 54.32],
  'Europe/Astrakhan': [48.03, 46.35],
  'Europe/Kaliningrad': [20.51, 54.71],
  'Asia/Yekaterinburg': [60.61, 56.84],
  'Asia/Omsk': [73.37, 54.99],
  'Asia/Novosibirsk': [82.92, 55.03],
  'Asia/Barnaul': [83.78, 53.35],
  'Asia/Tomsk': [84.95, 56.5],
  'Asia/Novokuznetsk': [87.12, 53.76],
  'Asia/Krasnoyarsk': [92.87, 56.01],
  'Asia/Irkutsk': [104.28, 52.29],
  'Europe/Minsk': [27.56, 53.9],
  'Europe/Kiev': [30.52, 50.45],
  'Europe/Kyiv': [30.52, 50.45],
  'Europe/Chisinau': [28.86, 47.01],
  'Europe/Riga': [24.11, 56.95],
  'Europe/Vilnius': [25.28, 54.69],
  'Europe/Tallinn': [24.75, 59.44],
  'Europe/Helsinki': [24.94, 60.17],
  'Europe/Warsaw': [21.01, 52.23],
  'Europe/Berlin': [13.4, 52.52],
  'Europe/Amsterdam': [4.9, 52.37],
  'Europe/Paris': [2.35, 48.86],
  'Europe/London': [-0.13, 51.51],
  'Europe/Madrid': [-3.7, 40.42],
  'Europe/Rome': [12.5, 41.9],
  'Europe/Vienna': [16.37, 48.21],
  'Europe/Prague': [14.42, 50.08],
  'Europe/Stockholm': [18.07, 59.33],
  'Europe/Istanbul': [28.98, 41.01],
  'Asia/Tbilisi': [44.79, 41.72],
  'Asia/Yerevan': [44.51, 40.18],
  'Asia/Baku': [49.87, 40.41],
  'Asia/Almaty': [76.89, 43.24],
  'Asia/Qostanay': [63.62, 53.21],
  'Asia/Aqtobe': [57.21, 50.28],
  'Asia/Tashkent': [69.24, 41.3],
  'Asia/Samarkand': [66.96, 39.65],
  'Asia/Bishkek': [74.59, 42.87],
  'Asia/Dushanbe': [68.78, 38.56],
  'Asia/Ashgabat': [58.38, 37.95],
  'Asia/Dubai': [55.27, 25.2],
  'Asia/Riyadh': [46.68, 24.71],
  'Asia/Tehran': [51.39, 35.69],
};

const RI_A = 0x1f1e6;
const isRegional = (cp: number | undefined) => cp !== undefined && cp >= RI_A && cp <= RI_A + 25;

export function splitFlag(name: string): { flag: string | null; label: string } {
  const cps = [...name];
  const a = cps[0]?.codePointAt(0);
  const b = cps[1]?.codePointAt(0);
  if (isRegional(a) && isRegional(b)) {
    const flag = cps[0]! + cps[1]!;
    const rest = cps.slice(2).join('').replace(/^\s+/, '');
    return { flag, label: rest === '' ? name : rest };
  }
  return { flag: null, label: name };
}

export function flagLetters(flag: string): string {
  return [...flag].map((ch) => String.fromCharCode(65 + (ch.codePointAt(0)! - RI_A))).join('');
}

export function letterFlag(code: string): string {
  return [...code.toUpperCase()].map((ch) => String.fromCodePoint(RI_A + ch.charCodeAt(0) - 65)).join('');
}

export function tagsOf(name: string): Place['tags'] {
  return {
    youtube: /youtube/i.test(name),
    games: name.includes('\u{1F3AE}'),
    lte: name.includes('\u{1F4F6}') || /lte/i.test(name),
  };
}

export function cleanLabel(label: string): string {
  const out = label
    .replace(/\p{Extended_Pictographic}/gu, '')
    .replace(/[\uFE00-\uFE0F\u200D]/g, '')
    .replace(/[\s/]*youtube[\s/]*/gi, ' ')
    .replace(/\(\s*\)/g, '')
    .replace(/\(\s+/g, '(')
    .replace(/\s+\)/g, ')')
    .replace(/\/\s*$/, '')
    .replace(/\s+/g, ' ')
    .trim();
  return out === '' ? label : out;
}

export type RegionNames = (code: string) => string | null;

const namesCache = new Map<string, RegionNames>();

/** The country names of a language, from the system's region display names. */
export function regionNames(lang: string): RegionNames {
  let f = namesCache.get(lang);
  if (!f) {
    let dn: Intl.DisplayNames | null = null;
    try {
      dn = new Intl.DisplayNames([lang], { type: 'region', fallback: 'none' });
    } catch {
      dn = null;
    }
    f = (code) => {
      try {
        return dn?.of(code) ?? null;
      } catch {
        return null;
      }
    };
    namesCache.set(lang, f);
  }
  return f;
}

export function toPlaces(servers: ServerItem[], lang: string, names: RegionNames = regionNames(lang)): Place[] {
  const pre = servers.map((s) => {
    const { flag, label } = splitFlag(s.name);
    const own = typeof s.country === 'string' && s.country.trim() !== '' ? s.country.trim().toUpperCase() : null;
    return { s, flag, label, country: own ?? (flag ? flagLetters(flag) : null) };
  });
  const perCountry = new Map<string, number>();
  for (const p of pre) if (p.country) perCountry.set(p.country, (perCountry.get(p.country) ?? 0) + 1);
  return pre.map(({ s, flag, label, country }) => {
    const cleaned = cleanLabel(label);
    const info = country ? COUNTRIES[country] : undefined;
    const cname = country ? names(country) : null;
    let sub: string | null = null;
    if (cname) {
      if ((perCountry.get(country!) ?? 0) > 1) sub = cleaned;
      else if (info) sub = lang.startsWith('ru') ? info.ru : info.en;
    }
    return {
      server: s,
      flag,
      country,
      region: info?.region ?? 'other',
      title: cname ?? cleaned,
      sub,
      tags: tagsOf(s.name),
      geo: info ? { lon: info.lon, lat: info.lat } : null,
    };
  });
}

export type LatencyClass = 'unknown' | 'dead' | 'fast' | 'normal' | 'slow';

export function latencyClass(ms: number | undefined, kind: LatencyKind | undefined): LatencyClass | null {
  if (kind === 'unsupported' || ms === -2) return 'unknown';
  if (ms === undefined || ms === null) return null;
  if (ms <= 0 || kind === 'timeout') return 'dead';
  if (ms <= 500) return 'fast';
  if (ms <= 1000) return 'normal';
  return 'slow';
}

const RU_WORD = /(?<!\p{L})(?:РФ|Russia|Росси[яи])(?!\p{L})/iu;

export function isRussian(s: Pick<ServerItem, 'name' | 'country'>): boolean {
  if (typeof s.country === 'string' && s.country.toUpperCase() === 'RU') return true;
  if (s.name.includes('\u{1F1F7}\u{1F1FA}')) return true;
  return RU_WORD.test(s.name);
}

function usable(s: ServerItem): boolean {
  return (
    !s.stub &&
    typeof s.latencyMs === 'number' &&
    s.latencyMs > 0 &&
    (s.latencyKind === undefined || s.latencyKind === 'probe' || s.latencyKind === 'approx')
  );
}

/** The lowest usable latency, first on ties; a Russian server only when nothing else answers. */
export function fastestServer(servers: ServerItem[]): ServerItem | null {
  let best: ServerItem | null = null;
  let bestRu: ServerItem | null = null;
  for (const s of servers) {
    if (!usable(s)) continue;
    if (isRussian(s)) {
      if (!bestRu || s.latencyMs! < bestRu.latencyMs!) bestRu = s;
    } else if (!best || s.latencyMs! < best.latencyMs!) best = s;
  }
  return best ?? bestRu;
}

// Map: 1000 x 800, Mercator, longitude -30 at the left edge, 130 degrees across, latitude 50
// at the vertical middle.
export const MAP_W = 1000;
export const MAP_H = 800;
const K = MAP_W / ((130 * Math.PI) / 180);
const merc = (lat: number) => Math.log(Math.tan(Math.PI / 4 + (Math.max(-85, Math.min(85, lat)) * Math.PI) / 360));
const MID = merc(50);

export function project(lon: number, lat: number): [number, number] {
  return [((lon + 30) / 130) * MAP_W, MAP_H / 2 - K * (merc(lat) - MID)];
}

export function matchesQuery(p: Place, query: string): boolean {
  const q = query.trim().toLowerCase();
  if (q === '') return true;
  return [p.title, p.sub ?? '', p.server.name, p.country ?? ''].some((v) => v.toLowerCase().includes(q));
}

export const REGIONS: Region[] = ['europe', 'asia', 'america', 'other'];

export function groupByRegion(places: Place[]): { region: Region; places: Place[] }[] {
  return REGIONS.map((region) => ({ region, places: places.filter((p) => p.region === region) })).filter((g) => g.places.length > 0);
}

/** A country pin's pick: the best place without the lte tag (all when every one has it). */
export function bestOfCountry(places: Place[]): Place | null {
  if (places.length === 0) return null;
  const plain = places.filter((p) => !p.tags.lte);
  const pool = plain.length > 0 ? plain : places;
  let best: Place | null = null;
  for (const p of pool) {
    const ms = p.server.latencyMs;
    if (typeof ms === 'number' && ms > 0 && (!best || ms < best.server.latencyMs!)) best = p;
  }
  return best ?? pool[0]!;
}
