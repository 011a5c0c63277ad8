// Palettes built from the account service's branding colours, as "r, g, b" CSS variables.
export type Rgb = [number, number, number];

export interface BrandingColors {
  accent: string;
  darkBackground: string;
  darkSurface: string;
  darkText: string;
  darkTextSecondary: string;
  lightBackground: string;
  lightSurface: string;
  lightText: string;
  lightTextSecondary: string;
  success: string;
  warning: string;
  error: string;
}

export const defaultBrandingColors: BrandingColors = {
  accent: '#3b82f6',
  darkBackground: '#0a0f1a',
  darkSurface: '#0f172a',
  darkText: '#f1f5f9',
  darkTextSecondary: '#94a3b8',
  lightBackground: '#F7E7CE',
  lightSurface: '#FEF9F0',
  lightText: '#1F1A12',
  lightTextSecondary: '#7D6B48',
  success: '#22c55e',
  warning: '#f59e0b',
  error: '#ef4444',
};

const HEX = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i;

export function isColor(v: unknown): v is string {
  return typeof v === 'string' && HEX.test(v.trim());
}

export function parseHex(hex: string): Rgb {
  let h = hex.trim().slice(1);
  if (h.length === 3) h = [...h].map((c) => c + c).join('');
  return [parseInt(h.slice(0, 2), 16), parseInt(h.slice(2, 4), 16), parseInt(h.slice(4, 6), 16)];
}

export function rgbToHsl([r, g, b]: Rgb): { h: number; s: number; l: number } {
  const rn = r / 255;
  const gn = g / 255;
  const bn = b / 255;
  const max = Math.max(rn, gn, bn);
  const min = Math.min(rn, gn, bn);
  const l = (max + min) / 2;
  let h = 0;
  let s = 0;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    if (max === rn) h = (gn - bn) / d + (gn < bn ? 6 : 0);
    else if (max === gn) h = (bn - rn) / d + 2;
    else h = (rn - gn) / d + 4;
    h *= 60;
  }
  return { h: Math.round(h), s: Math.round(s * 100), l: Math.round(l * 100) };
}

export function hslToRgb(h: number, s: number, l: number): Rgb {
  const sn = s / 100;
  const ln = l / 100;
  const k = (n: number) => (n + h / 30) % 12;
  const a = sn * Math.min(ln, 1 - ln);
  const f = (n: number) => ln - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}

export const STEPS = [50, 100, 200, 300, 400, 500, 600, 700, 800, 900, 950] as const;
const LIGHTNESS = [97, 94, 86, 76, 64, 50, 42, 34, 26, 18, 10];

export function paletteSteps(hex: string): Map<number, Rgb> {
  const { h, s } = rgbToHsl(parseHex(hex));
  const out = new Map<number, Rgb>();
  STEPS.forEach((step, i) => {
    const sat = step === 50 || step === 100 ? s * 0.7 : step === 900 || step === 950 ? s * 0.8 : s;
    out.set(step, hslToRgb(h, sat, LIGHTNESS[i] ?? 50));
  });
  return out;
}

export function luminance([r, g, b]: Rgb): number {
  const lin = (c: number) => {
    const v = c / 255;
    return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: Rgb, b: Rgb): number {
  const la = luminance(a);
  const lb = luminance(b);
  return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
}

export function mix(a: Rgb, b: Rgb, f: number): Rgb {
  return [0, 1, 2].map((i) => Math.round(a[i]! + (b[i]! - a[i]!) * f)) as Rgb;
}

/** The colour itself when it reaches the contrast against the surface, else the first step towards the text that does. */
export function raiseContrast(color: Rgb, surface: Rgb, text: Rgb, target: number): Rgb {
  if (contrast(color, surface) >= target) return color;
  for (let i = 1; i <= 10; i++) {
    const c = mix(color, text, i / 10);
    if (contrast(c, surface) >= target) return c;
  }
  return text;
}

const WHITE: Rgb = [255, 255, 255];
const INK: Rgb = [15, 23, 42];

export function onColor(step500: Rgb): Rgb {
  return contrast(WHITE, step500) >= contrast(INK, step500) ? WHITE : INK;
}

export function darkScale(T: Rgb, S: Rgb, U: Rgb, B: Rgb): Map<number, Rgb> {
  return new Map<number, Rgb>([
    [50, T],
    [100, T],
    [200, mix(T, S, 0.33)],
    [300, mix(T, S, 0.66)],
    [400, raiseContrast(S, U, T, 5)],
    [500, raiseContrast(mix(S, U, 0.4), U, T, 3.8)],
    [600, mix(S, U, 0.6)],
    [700, mix(S, U, 0.8)],
    [800, U],
    [850, mix(U, B, 0.5)],
    [900, mix(U, B, 0.7)],
    [950, B],
  ]);
}

export function lightScale(U: Rgb, B: Rgb, S: Rgb, T: Rgb): Map<number, Rgb> {
  return new Map<number, Rgb>([
    [50, U],
    [100, mix(U, B, 0.3)],
    [200, B],
    [300, mix(B, S, 0.2)],
    [400, mix(B, S, 0.4)],
    [500, raiseContrast(mix(B, S, 0.6), U, T, 3.8)],
    [600, raiseContrast(S, U, T, 5)],
    [700, mix(S, T, 0.33)],
    [800, mix(S, T, 0.66)],
    [900, T],
    [950, T],
  ]);
}

const css = (c: Rgb) => c.join(', ');

/** Every palette variable for the colours (missing or malformed fields take the defaults). */
export function brandingVariables(input: Partial<Record<keyof BrandingColors, unknown>> = {}): Map<string, string> {
  const c = { ...defaultBrandingColors };
  for (const k of Object.keys(c) as (keyof BrandingColors)[]) {
    const v = input[k];
    if (isColor(v)) c[k] = v.trim();
  }
  const vars = new Map<string, string>();
  for (const name of ['accent', 'success', 'warning', 'error'] as const) {
    const steps = paletteSteps(c[name]);
    for (const [step, rgb] of steps) vars.set(`--color-${name}-${step}`, css(rgb));
    vars.set(`--color-on-${name}`, css(onColor(steps.get(500)!)));
  }
  const dark = darkScale(parseHex(c.darkText), parseHex(c.darkTextSecondary), parseHex(c.darkSurface), parseHex(c.darkBackground));
  for (const [step, rgb] of dark) vars.set(`--color-dark-${step}`, css(rgb));
  const light = lightScale(
    parseHex(c.lightSurface),
    parseHex(c.lightBackground),
    parseHex(c.lightTextSecondary),
    parseHex(c.lightText),
  );
  for (const [step, rgb] of light) vars.set(`--color-champagne-${step}`, css(rgb));
  vars.set('--color-dark-bg', c.darkBackground);
  vars.set('--color-dark-surface', c.darkSurface);
  vars.set('--color-dark-text', c.darkText);
  vars.set('--color-dark-text-secondary', c.darkTextSecondary);
  vars.set('--color-light-bg', c.lightBackground);
  vars.set('--color-light-surface', c.lightSurface);
  vars.set('--color-light-text', c.lightText);
  vars.set('--color-light-text-secondary', c.lightTextSecondary);
  return vars;
}

export function applyBrandingColors(colors: Partial<Record<keyof BrandingColors, unknown>> = {}): void {
  const style = document.documentElement.style;
  for (const [k, v] of brandingVariables(colors)) style.setProperty(k, v);
}
