// Every character of every bundle and of the language names is drawn by a shipped font: the
// style sheet's faces for its range map it, and a letter with a mark is not drawn bare.
import { readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { SupportedLanguages } from '../i18n/languages';
import { readWoff2, type FontFile } from './fontCmap';
import { fontFiles } from './fontFiles';

const web = resolve(__dirname, '../..');
const files = fontFiles(web);
const css = readFileSync(join(__dirname, 'fonts.css'), 'utf8');

interface Face {
  family: string;
  weight: number;
  ranges: [number, number][];
  font: FontFile;
}

const cache = new Map<string, FontFile>();
const faces: Face[] = [...css.matchAll(/@font-face\s*\{([^}]*)\}/g)].map((m) => {
  const body = m[1]!;
  const family = /font-family:\s*'([^']+)'/.exec(body)![1]!;
  const weight = Number(/font-weight:\s*(\d+)/.exec(body)?.[1] ?? 400);
  const url = /url\('\/([^']+)'\)/.exec(body)![1]!;
  const ranges = /unicode-range:\s*([^;]+);/
    .exec(body)![1]!
    .split(',')
    .map((r) => {
      const [a, b] = r.trim().slice(2).split('-');
      return [parseInt(a!, 16), parseInt(b ?? a!, 16)] as [number, number];
    });
  const path = files.get(url);
  if (!path) throw new Error('no shipped file for ' + url);
  if (!cache.has(path)) cache.set(path, readWoff2(readFileSync(path)));
  return { family, weight, ranges, font: cache.get(path)! };
});

// Letters Golos Text has no drawing of: the system's own fonts draw them.
const LEFT_TO_SYSTEM = new Set([...'ƁɓƊɗƘƙҰұ']);
// Languages written in scripts the shipped fonts leave to the system's fonts altogether; a
// character only they use (their own punctuation among them) is the system's to draw.
const OTHER_SCRIPT = new Set(['fa', 'ar', 'ur', 'ps', 'hi', 'bn', 'zh', 'ja', 'am']);
const OTHER_LETTER = /[\p{scx=Arabic}\p{scx=Devanagari}\p{scx=Bengali}\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}\p{scx=Ethiopic}]/u;

function texts(o: unknown, out: string[] = []): string[] {
  if (typeof o === 'string') out.push(o);
  else if (o && typeof o === 'object') for (const v of Object.values(o)) texts(v, out);
  return out;
}

const chars = new Map<string, Set<string>>(); // character -> where it is used
const use = (text: string, where: string) => {
  for (const ch of text) {
    if (/\s/u.test(ch) || ch === '\u2066' || ch === '\u2069' || ch === '\u2068') continue;
    if (!chars.has(ch)) chars.set(ch, new Set());
    chars.get(ch)!.add(where);
  }
};
for (const l of SupportedLanguages) {
  for (const file of ['app.json', 'general.json']) {
    for (const t of texts(JSON.parse(readFileSync(join(__dirname, '../i18n/locales', l.code, file), 'utf8')))) use(t, l.code);
  }
  use(l.nativeName, 'language names');
  use(l.englishName, 'language names');
}

/** The glyph the page draws a character with, as a browser picks the face: the last declared first. */
function drawn(ch: string, weight: number): { face: Face; glyph: number } | 'no face' | 'not mapped' {
  const c = ch.codePointAt(0)!;
  const claimed = faces.filter((f) => f.family === 'Golos Text' && f.weight === weight && f.ranges.some(([a, b]) => a <= c && c <= b)).reverse();
  if (claimed.length === 0) return 'no face';
  for (const face of claimed) {
    const glyph = face.font.chars.get(c);
    if (glyph !== undefined) return { face, glyph };
  }
  return 'not mapped';
}

describe('the shipped fonts draw every character', () => {
  it('reads the faces and the texts', () => {
    expect(faces.filter((f) => f.family === 'Golos Text')).toHaveLength(12);
    expect(chars.size).toBeGreaterThan(500);
  });

  it.each([400, 600, 700])('Golos Text %i', (weight) => {
    const problems: string[] = [];
    for (const [ch, where] of chars) {
      const c = ch.codePointAt(0)!;
      const flag = faces.find((f) => f.family === 'Twemoji Country Flags' && f.ranges.some(([a, b]) => a <= c && c <= b));
      if (flag) {
        if (!flag.font.chars.has(c)) problems.push(`${ch} U+${c.toString(16)}: not in the flag font`);
        continue;
      }
      if ([...where].every((w) => OTHER_SCRIPT.has(w)) || OTHER_LETTER.test(ch) || LEFT_TO_SYSTEM.has(ch) || /\p{Extended_Pictographic}|\p{Cf}|\ufe0f/u.test(ch)) continue;
      const d = drawn(ch, weight);
      const at = `${ch} U+${c.toString(16).padStart(4, '0')} (${[...where].slice(0, 4).join(' ')})`;
      if (typeof d === 'string') {
        problems.push(`${at}: ${d}`);
        continue;
      }
      // A letter with a mark drawn as its bare base letter (the mark's part lost).
      const base = ch.normalize('NFD');
      if (base.length > 1) {
        const parts = d.face.font.components(d.glyph);
        const bare = d.face.font.chars.get(base.codePointAt(0)!);
        if (parts.length === 1 && parts[0] === bare) problems.push(`${at}: drawn without its mark`);
      }
    }
    expect(problems).toEqual([]);
  });
});
