import { describe, expect, it } from 'vitest';
import { brandingVariables, contrast, mix, paletteSteps, parseHex, raiseContrast, rgbToHsl, type Rgb } from './branding';
import { allowedTheme } from './themeStore';

describe('palettes', () => {
  it('accent #3b82f6 keeps its hue from lightness 97 % down to 10 %', () => {
    const steps = paletteSteps('#3b82f6');
    const hue = rgbToHsl(parseHex('#3b82f6')).h;
    const s50 = rgbToHsl(steps.get(50)!);
    const s950 = rgbToHsl(steps.get(950)!);
    expect(s50.l).toBe(97);
    expect(s950.l).toBe(10);
    expect(Math.abs(s50.h - hue)).toBeLessThanOrEqual(2);
    expect(Math.abs(s950.h - hue)).toBeLessThanOrEqual(2);
    expect(rgbToHsl(steps.get(500)!).l).toBe(50);
  });

  it.each([
    ['#fff', [255, 255, 255]],
    ['#0a0f1a', [10, 15, 26]],
    ['#F7E7CE', [247, 231, 206]],
  ])('parses %s', (hex, rgb) => expect(parseHex(hex)).toEqual(rgb));

  it('contrast is the WCAG ratio', () => {
    expect(contrast([255, 255, 255], [0, 0, 0])).toBeCloseTo(21, 5);
    expect(contrast([10, 10, 10], [10, 10, 10])).toBe(1);
  });

  it('raising contrast steps towards the text by tenths', () => {
    const surface: Rgb = [15, 23, 42];
    const text: Rgb = [241, 245, 249];
    const dim: Rgb = [40, 48, 66];
    const raised = raiseContrast(dim, surface, text, 5);
    expect(contrast(raised, surface)).toBeGreaterThanOrEqual(5);
    const one = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10].map((i) => mix(dim, text, i / 10)).find((c) => contrast(c, surface) >= 5);
    expect(raised).toEqual(one);
    const fine: Rgb = [200, 200, 200];
    expect(raiseContrast(fine, surface, text, 5)).toEqual(fine);
  });

  it('every variable is set, malformed colours fall back to the defaults', () => {
    const vars = brandingVariables({ accent: 'blue', darkBackground: '#000' });
    expect(vars.get('--color-accent-500')).toBe(brandingVariables().get('--color-accent-500'));
    expect(vars.get('--color-dark-950')).toBe('0, 0, 0');
    expect(vars.get('--color-dark-bg')).toBe('#000');
    expect(vars.get('--color-on-accent')).toMatch(/^(255, 255, 255|15, 23, 42)$/);
    const names = [...vars.keys()];
    expect(names.filter((n) => n.startsWith('--color-champagne-'))).toHaveLength(11);
    expect(names.filter((n) => n.startsWith('--color-dark-') && /\d$/.test(n))).toHaveLength(12);
    expect(names).toHaveLength(4 * 12 + 11 + 12 + 8);
  });

  it('on-colour is white on a dark step 500 and ink on a light one', () => {
    expect(brandingVariables({ warning: '#ffee00' }).get('--color-on-warning')).toBe('15, 23, 42');
    expect(brandingVariables({ accent: '#1e3a8a' }).get('--color-on-accent')).toBe('255, 255, 255');
  });
});

describe('allowed themes', () => {
  it.each([
    ['light', { dark: true, light: false }, 'dark'],
    ['dark', { dark: false, light: true }, 'light'],
    ['light', { dark: false, light: false }, 'light'],
    ['light', { dark: true, light: true }, 'light'],
  ] as const)('%s with %j shows %s', (wanted, enabled, shown) => {
    expect(allowedTheme(wanted, enabled)).toBe(shown);
  });
});
