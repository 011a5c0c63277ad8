import { beforeAll, describe, expect, it } from 'vitest';
import { withDesktopOverrides, deepMerge } from './bundles';
import { changeLanguage, i18n, setupTranslations } from './setup';

describe('bundles', () => {
  it('merges deeply, later values winning', () => {
    expect(deepMerge({ a: { b: 1, c: 2 }, d: 1 }, { a: { c: 3 }, e: 4 })).toEqual({ a: { b: 1, c: 3 }, d: 1, e: 4 });
  });
  it('lays the desktop overrides over the app texts', () => {
    const b = withDesktopOverrides({
      app: { offline: { refusedText: 'phone', title: 'T' }, desktop: { override: { offline: { refusedText: 'desk' } } } },
    });
    expect((b.app as { offline: unknown }).offline).toEqual({ refusedText: 'desk', title: 'T' });
  });
});

describe('translations', () => {
  beforeAll(async () => {
    localStorage.clear();
    await setupTranslations();
  });

  it('starts in Russian and applies the desktop overrides', () => {
    expect(i18n.language).toBe('ru');
    expect(i18n.t('app.offline.refusedText')).toContain('Этот компьютер');
  });

  it.each([
    [1, '1 день'],
    [2, '2 дня'],
    [5, '5 дней'],
    [11, '11 дней'],
    [21, '21 день'],
    [1.5, '1.5 дня'],
  ])('Russian plural of %d', (count, want) => {
    expect(i18n.t('app.money.days', { count, lng: 'ru' })).toBe(want);
  });

  it('interpolates without escaping and falls back to Russian for missing keys', async () => {
    await changeLanguage('en');
    expect(i18n.t('app.desktop.update.install', { version: '<1.0>' })).toBe('Update to <1.0>');
    expect(i18n.t('app.money.days', { count: 1 })).toBe('1 day');
    expect(document.documentElement.dir).toBe('ltr');
    await changeLanguage('ar');
    expect(document.documentElement.dir).toBe('rtl');
    expect(document.documentElement.lang).toBe('ar');
    expect(i18n.t('app.native.connected')).toBe('متصل');
    // A key Arabic lacks comes from Russian.
    i18n.addResource('ru', 'translation', 'app.onlyInRussian', 'Только по-русски');
    expect(i18n.t('app.onlyInRussian')).toBe('Только по-русски');
    expect([0, 1, 2, 3, 11, 100].map((count) => i18n.t('app.money.days', { count }))).toEqual([
      '0 يوم',
      'يوم واحد',
      'يومان',
      '3 أيام',
      '11 يومًا',
      '100 يوم',
    ]);
    expect(i18n.t('app.offline.retry')).toBe('إعادة المحاولة');
    expect(i18n.t('app.shell.tabs.vpn')).toBe('VPN');
    expect(localStorage.getItem('cabinet_language')).toBe('ar');
  });
});
