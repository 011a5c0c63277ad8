// Translation bundles, one lazily loaded chunk per language and kind.
export type Bundle = Record<string, unknown>;

const appBundles = import.meta.glob<Bundle>('./locales/*/app.json', { import: 'default' });
const generalBundles = import.meta.glob<Bundle>('./locales/*/general.json', { import: 'default' });

export function bundleLoaders(code: string): { app?: () => Promise<Bundle>; general?: () => Promise<Bundle> } {
  return { app: appBundles[`./locales/${code}/app.json`], general: generalBundles[`./locales/${code}/general.json`] };
}

export function isPlainObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

/** Deep merge; later values win. Returns a new object. */
export function deepMerge(a: Bundle, b: Bundle): Bundle {
  const out: Bundle = { ...a };
  for (const [k, v] of Object.entries(b)) {
    const prev = out[k];
    out[k] = isPlainObject(prev) && isPlainObject(v) ? deepMerge(prev, v) : v;
  }
  return out;
}

/** The app bundle with the desktop's overrides merged over "app". */
export function withDesktopOverrides(bundle: Bundle): Bundle {
  const app = bundle.app;
  if (!isPlainObject(app)) return bundle;
  const desktop = app.desktop;
  const override = isPlainObject(desktop) ? desktop.override : undefined;
  if (!isPlainObject(override)) return bundle;
  return { ...bundle, app: deepMerge(app, override) };
}
