// index.html's first-paint script sets the direction from the language table, so a language
// added to the table (or its flag changed) is laid out the right way before the first paint.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { isRtl, RTL_MARKER, SupportedLanguages, withRtlCodes } from './languages';

const html = readFileSync(join(__dirname, '../../index.html'), 'utf8');

function firstPaint(stored: string | null): string {
  const built = withRtlCodes(html);
  const script = /<script>([\s\S]*?)<\/script>/.exec(built)![1]!;
  localStorage.clear();
  if (stored !== null) localStorage.setItem('cabinet_language', stored);
  document.documentElement.dir = '';
  new Function(script)();
  return document.documentElement.dir;
}

describe('direction before the first paint', () => {
  afterEach(() => localStorage.clear());

  it.each(SupportedLanguages.map((l) => [l.code, l.rtl] as const))('%s right to left: %s', (code, rtl) => {
    expect(firstPaint(code)).toBe(rtl ? 'rtl' : 'ltr');
    expect(isRtl(code)).toBe(rtl);
  });

  it.each([
    ['ar-EG', 'rtl'],
    [null, 'ltr'],
    ['he', 'ltr'], // not shipped: the page shows Russian then
  ])('stored %j gives %s', (stored, dir) => expect(firstPaint(stored)).toBe(dir));

  it('the built page carries no marker, the source page carries no list of its own', () => {
    expect(withRtlCodes(html)).not.toContain(RTL_MARKER);
    expect(html).not.toMatch(/\[\s*'fa'/);
    expect(() => withRtlCodes('<html></html>')).toThrow();
  });
});
