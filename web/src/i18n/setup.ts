// Translation set-up: the stored language (or Russian), both bundles of Russian and of the
// current language, the desktop overrides, and the document's language and direction.
import i18next, { type i18n as I18n } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { local } from '../lib/storage';
import { bundleLoaders, deepMerge, withDesktopOverrides, type Bundle } from './bundles';
import { DEFAULT_LANGUAGE, intlLocale, isRtl, languageByCode } from './languages';

export const i18n: I18n = i18next.createInstance();

const loaded = new Map<string, Promise<void>>();

function storedLanguage(): string {
  const stored = (local.get('cabinet_language') ?? '').split('-')[0] ?? '';
  return languageByCode(stored) ? stored : DEFAULT_LANGUAGE;
}

async function loadOne(code: string, which: 'app' | 'general'): Promise<Bundle | null> {
  const loader = bundleLoaders(code)[which];
  if (!loader) return null;
  try {
    return await loader();
  } catch {
    return null;
  }
}

/** Loads both bundles of a language once; a bundle that fails to load is skipped. */
export function loadLanguage(code: string): Promise<void> {
  let p = loaded.get(code);
  if (!p) {
    p = (async () => {
      const [general, app] = await Promise.all([loadOne(code, 'general'), loadOne(code, 'app')]);
      let merged: Bundle = {};
      if (general) merged = deepMerge(merged, general);
      if (app) merged = deepMerge(merged, withDesktopOverrides(app));
      i18n.addResourceBundle(code, 'translation', merged, true, true);
    })();
    loaded.set(code, p);
  }
  return p;
}

export function applyDocumentLanguage(code: string): void {
  const root = document.documentElement;
  root.lang = code;
  root.dir = isRtl(code) ? 'rtl' : 'ltr';
}

let ready: Promise<void> | undefined;

export function setupTranslations(): Promise<void> {
  if (ready) return ready;
  const lng = storedLanguage();
  ready = (async () => {
    await i18n.use(initReactI18next).init({
      lng,
      fallbackLng: DEFAULT_LANGUAGE,
      supportedLngs: false,
      load: 'currentOnly',
      resources: {},
      partialBundledLanguages: true,
      interpolation: { escapeValue: false },
      returnNull: false,
      react: { bindI18n: 'languageChanged loaded added', useSuspense: false },
    });
    // Plural rules by the browser's locale names (Ukrainian is "ua" here).
    const resolver = i18n.services.pluralResolver as unknown as {
      getRule: (code: string, options?: object) => Intl.PluralRules | undefined;
    };
    const getRule = resolver.getRule.bind(resolver);
    resolver.getRule = (code, options) => getRule(intlLocale(code), options);
    i18n.on('languageChanged', (code: string) => {
      local.set('cabinet_language', code);
      applyDocumentLanguage(code);
    });
    await Promise.all([loadLanguage(DEFAULT_LANGUAGE), lng !== DEFAULT_LANGUAGE ? loadLanguage(lng) : null]);
    applyDocumentLanguage(lng);
  })();
  return ready;
}

/** Switches the language once its bundles are in, so screens redraw with the new texts. */
export async function changeLanguage(code: string): Promise<void> {
  await loadLanguage(code);
  await i18n.changeLanguage(code);
}

export function currentLanguage(): string {
  return i18n.language || DEFAULT_LANGUAGE;
}

export function t(key: string, values?: Record<string, unknown>): string {
  return i18n.t(key, values ?? {}) as string;
}
