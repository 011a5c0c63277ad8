// Theme mode ("light", "dark" or "system"), the resolved theme, and the themes the account
// service allows.
import { create } from 'zustand';
import { callPlugin } from '../platform/plugins';
import { local } from '../lib/storage';

export type ThemeMode = 'light' | 'dark' | 'system';
export type Theme = 'light' | 'dark';

export interface EnabledThemes {
  dark: boolean;
  light: boolean;
}

export const themeColor = (t: Theme) => (t === 'light' ? '#f2f2f7' : '#080808');

function systemTheme(): Theme {
  try {
    return window.matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}

export function storedMode(): ThemeMode {
  const v = local.get('orv-theme-mode');
  return v === 'light' || v === 'dark' ? v : 'system';
}

export function enabledThemes(): EnabledThemes {
  try {
    const v = JSON.parse(local.get('cabinet-enabled-themes') ?? '') as Partial<EnabledThemes>;
    return { dark: v.dark !== false, light: v.light !== false };
  } catch {
    return { dark: true, light: true };
  }
}

/** The theme actually shown: the wanted one when allowed, else the other ("dark" first). */
export function allowedTheme(wanted: Theme, enabled: EnabledThemes): Theme {
  if (enabled[wanted]) return wanted;
  if (enabled.dark) return 'dark';
  return 'light';
}

export function resolveMode(mode: ThemeMode, system: Theme = systemTheme()): Theme {
  return mode === 'system' ? system : mode;
}

function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  root.classList.remove(theme === 'light' ? 'dark' : 'light');
  root.classList.add(theme);
  local.set('cabinet-theme', theme);
  window.dispatchEvent(new CustomEvent('themeChanged', { detail: theme }));
  document.querySelector('meta[name="theme-color"]')?.setAttribute('content', themeColor(theme));
  void callPlugin('SystemUi', 'apply', { mode: theme, background: themeColor(theme) }).catch(() => undefined);
}

interface ThemeState {
  mode: ThemeMode;
  resolved: Theme;
  setMode(mode: ThemeMode): void;
  /** Re-applies after the allowed themes changed. */
  reapply(): void;
}

export const useThemeStore = create<ThemeState>((set, get) => ({
  mode: storedMode(),
  resolved: allowedTheme(resolveMode(storedMode()), enabledThemes()),
  setMode(mode) {
    local.set('orv-theme-mode', mode);
    const resolved = allowedTheme(resolveMode(mode), enabledThemes());
    set({ mode, resolved });
    applyTheme(resolved);
  },
  reapply() {
    const resolved = allowedTheme(resolveMode(get().mode), enabledThemes());
    set({ resolved });
    applyTheme(resolved);
  },
}));

let started = false;

/** Applies the stored theme and follows the system scheme while the mode is "system". */
export function startTheme(): void {
  if (started) return;
  started = true;
  local.set('cabinet-enabled-themes', JSON.stringify({ dark: true, light: true }));
  useThemeStore.getState().reapply();
  try {
    window.matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => {
      const s = useThemeStore.getState();
      if (s.mode === 'system' && s.resolved !== systemTheme()) s.setMode('system');
    });
  } catch {
    // No media queries: the stored mode stands.
  }
}

/** Stores the service's answer on allowed themes and shows an allowed one. */
export function setEnabledThemes(enabled: EnabledThemes): void {
  local.set('cabinet-enabled-themes', JSON.stringify({ dark: enabled.dark !== false, light: enabled.light !== false }));
  useThemeStore.getState().reapply();
}
