// The shipped languages, their aliases and the normalisation of any language code.

export interface Language {
  code: string;
  nativeName: string;
  englishName: string;
  /** Country whose flag stands for the language. */
  flag: string;
  rtl: boolean;
}

const L = (code: string, nativeName: string, englishName: string, flag: string, rtl = false): Language => ({
  code,
  nativeName,
  englishName,
  flag,
  rtl,
});

export const SupportedLanguages: readonly Language[] = [
  L('ru', 'Русский', 'Russian', 'RU'),
  L('en', 'English', 'English', 'GB'),
  L('ua', 'Українська', 'Ukrainian', 'UA'),
  L('uz', 'Oʻzbekcha', 'Uzbek', 'UZ'),
  L('kk', 'Қазақша', 'Kazakh', 'KZ'),
  L('ky', 'Кыргызча', 'Kyrgyz', 'KG'),
  L('tg', 'Тоҷикӣ', 'Tajik', 'TJ'),
  L('tk', 'Türkmençe', 'Turkmen', 'TM'),
  L('az', 'Azərbaycan', 'Azerbaijani', 'AZ'),
  L('tr', 'Türkçe', 'Turkish', 'TR'),
  L('fa', 'فارسی', 'Persian', 'IR', true),
  L('ar', 'العربية', 'Arabic', 'SA', true),
  L('ur', 'اردو', 'Urdu', 'PK', true),
  L('ps', 'پښتو', 'Pashto', 'AF', true),
  L('hi', 'हिन्दी', 'Hindi', 'IN'),
  L('bn', 'বাংলা', 'Bengali', 'BD'),
  L('id', 'Indonesia', 'Indonesian', 'ID'),
  L('ms', 'Bahasa Melayu', 'Malay', 'MY'),
  L('zh', '中文', 'Chinese', 'CN'),
  L('ja', '日本語', 'Japanese', 'JP'),
  L('de', 'Deutsch', 'German', 'DE'),
  L('fr', 'Français', 'French', 'FR'),
  L('es', 'Español', 'Spanish', 'ES'),
  L('pt', 'Português', 'Portuguese', 'BR'),
  L('it', 'Italiano', 'Italian', 'IT'),
  L('nl', 'Nederlands', 'Dutch', 'NL'),
  L('bs', 'Bosanski', 'Bosnian', 'BA'),
  L('sq', 'Shqip', 'Albanian', 'AL'),
  L('sw', 'Kiswahili', 'Swahili', 'KE'),
  L('am', 'አማርኛ', 'Amharic', 'ET'),
  L('so', 'Soomaali', 'Somali', 'SO'),
  L('ha', 'Hausa', 'Hausa', 'NG'),
];

export const DEFAULT_LANGUAGE = 'ru';

export const languageAliases: Readonly<Record<string, string>> = {
  uk: 'ua',
  kz: 'kk',
  in: 'id',
  'zh-hans': 'zh',
  'zh-hant': 'zh',
  'zh-cn': 'zh',
  'zh-tw': 'zh',
  'pt-br': 'pt',
};

const supported = new Set(SupportedLanguages.map((l) => l.code));

/** Any language code to a supported one, or "" when none fits. */
export function normalizeLanguage(code: unknown): string {
  if (typeof code !== 'string') return '';
  const c = code.trim().toLowerCase().replace(/_/g, '-');
  if (c === '') return '';
  const direct = languageAliases[c] ?? c;
  if (supported.has(direct)) return direct;
  const base = c.split('-')[0] ?? '';
  const viaBase = languageAliases[base] ?? base;
  return supported.has(viaBase) ? viaBase : '';
}

export function languageByCode(code: string): Language | undefined {
  return SupportedLanguages.find((l) => l.code === code);
}

/** The languages written right to left: the table's flag is the one place that decides it. */
export const rtlCodes: readonly string[] = SupportedLanguages.filter((l) => l.rtl).map((l) => l.code);
const rtlSet = new Set(rtlCodes);

export function isRtl(code: string): boolean {
  return rtlSet.has(code.split('-')[0] ?? '');
}

/** The marker in index.html's first-paint script that the build replaces with `rtlCodes`. */
export const RTL_MARKER = '__ORV_RTL_CODES__';

/** index.html with the right-to-left list written into its first-paint script. */
export function withRtlCodes(html: string): string {
  if (!html.includes(RTL_MARKER)) throw new Error('index.html lacks ' + RTL_MARKER);
  return html.split(RTL_MARKER).join(JSON.stringify(rtlCodes));
}

/** The first of the browser's preferred languages that the table has, or "". */
export function browserLanguage(preferred: readonly string[] = navigator.languages ?? [navigator.language]): string {
  for (const p of preferred) {
    const n = normalizeLanguage(p);
    if (n) return n;
  }
  return '';
}

/** The locale that the browser's plural and number rules know the language by. */
export function intlLocale(code: string): string {
  return code === 'ua' ? 'uk' : code;
}

/** The flag emoji of a two-letter country code (regional indicator symbols). */
export function flagEmoji(country: string): string {
  return [...country.toUpperCase()].map((c) => String.fromCodePoint(0x1f1e6 + c.charCodeAt(0) - 65)).join('');
}

/** Lower-cases, drops accents and trims, for searching language names. */
export function foldForSearch(s: string): string {
  return s.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase().trim();
}

export function matchesLanguage(l: Language, query: string): boolean {
  const q = foldForSearch(query);
  if (q === '') return true;
  return foldForSearch(l.nativeName).includes(q) || foldForSearch(l.englishName).includes(q) || l.code.includes(q);
}
