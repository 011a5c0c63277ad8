import { describe, expect, it } from 'vitest';
import { browserLanguage, isRtl, matchesLanguage, normalizeLanguage, SupportedLanguages } from './languages';

describe('normalizeLanguage', () => {
  it.each([
    ['uk-UA', 'ua'],
    ['UK', 'ua'],
    ['uk_UA', 'ua'],
    ['zh-TW', 'zh'],
    ['zh-Hans', 'zh'],
    ['pt-PT', 'pt'],
    ['pt-BR', 'pt'],
    [' EN ', 'en'],
    ['en-GB', 'en'],
    ['kz', 'kk'],
    ['in', 'id'],
    ['ua', 'ua'],
    ['xx', ''],
    ['', ''],
    ['-', ''],
    ['__', ''],
    ['he', ''],
    [null, ''],
    [42, ''],
  ])('%j -> %j', (input, want) => {
    expect(normalizeLanguage(input)).toBe(want);
  });
});

describe('language table', () => {
  it('has 32 languages, Russian first, four written right to left', () => {
    expect(SupportedLanguages).toHaveLength(32);
    expect(SupportedLanguages[0]?.code).toBe('ru');
    expect(SupportedLanguages.filter((l) => l.rtl).map((l) => l.code)).toEqual(['fa', 'ar', 'ur', 'ps']);
    expect(new Set(SupportedLanguages.map((l) => l.code)).size).toBe(32);
  });

  it.each([
    ['fa', true],
    ['ar-EG', true],
    ['he', false],
    ['ps', true],
    ['ru', false],
    ['en', false],
  ])('direction of %s', (code, rtl) => expect(isRtl(code)).toBe(rtl));

  it('takes the first supported browser language', () => {
    expect(browserLanguage(['xx-YY', 'de-AT', 'en'])).toBe('de');
    expect(browserLanguage(['xx'])).toBe('');
  });

  it('search ignores accents and case and matches codes', () => {
    const tr = SupportedLanguages.find((l) => l.code === 'tr')!;
    expect(matchesLanguage(tr, 'TURKCE')).toBe(true);
    expect(matchesLanguage(tr, '  turk ')).toBe(true);
    expect(matchesLanguage(tr, 'tr')).toBe(true);
    expect(matchesLanguage(tr, 'deutsch')).toBe(false);
  });
});
