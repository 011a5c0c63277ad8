// Every shipped language carries every Russian text, in full and in its own script.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { intlLocale, SupportedLanguages } from './languages';

const dir = join(__dirname, 'locales');
const PLURAL = /_(zero|one|two|few|many|other)$/;
const placeholders = (s: string) => [...s.matchAll(/\{\{\s*([\w.]+)\s*\}\}/g)].map((m) => m[1]!).sort();

function leaves(o: unknown, prefix = '', out = new Map<string, string>()): Map<string, string> {
  if (typeof o === 'string') out.set(prefix, o);
  else if (o && typeof o === 'object' && !Array.isArray(o))
    for (const [k, v] of Object.entries(o)) leaves(v, prefix ? `${prefix}.${k}` : k, out);
  else out.set(prefix, o as never);
  return out;
}

function read(code: string, file: string): Map<string, string> {
  return leaves(JSON.parse(readFileSync(join(dir, code, file), 'utf8')));
}

// Letters a text may use besides its own script's: names that stay as they are everywhere.
const KEPT = /Orvantide|VPN|Shadowsocks|VLESS|Trojan|VMess|Hysteria|WireGuard|\b[KMG]B\b|\b[KM]bps\b|\bms\b|Telegram|Stars|Google|Apple|Yandex|Discord|\bVK\b|\bID\b|Visa|Mastercard|\bMir\b|\bSBP\b|\bGB\b/g;
const SCRIPT: Record<string, RegExp> = {
  cyrillic: /[\p{scx=Cyrillic}]/gu,
  arabic: /[\p{scx=Arabic}]/gu,
  devanagari: /[\p{scx=Devanagari}]/gu,
  bengali: /[\p{scx=Bengali}]/gu,
  han: /[\p{scx=Han}]/gu,
  japanese: /[\p{scx=Han}\p{scx=Hiragana}\p{scx=Katakana}]/gu,
  ethiopic: /[\p{scx=Ethiopic}]/gu,
  latin: /[\p{scx=Latin}]/gu,
};
const scriptOf: Record<string, string> = {
  ru: 'cyrillic', ua: 'cyrillic', kk: 'cyrillic', ky: 'cyrillic', tg: 'cyrillic',
  fa: 'arabic', ar: 'arabic', ur: 'arabic', ps: 'arabic',
  hi: 'devanagari', bn: 'bengali', zh: 'han', ja: 'japanese', am: 'ethiopic',
};

describe.each(['app.json', 'general.json'])('%s of every language', (file) => {
  const ru = read('ru', file);
  const families = new Map<string, string[]>(); // plural base -> the Russian forms
  const plain: string[] = [];
  for (const k of ru.keys()) {
    const m = PLURAL.exec(k);
    if (m) families.set(k.slice(0, m.index), [...(families.get(k.slice(0, m.index)) ?? []), k]);
    else plain.push(k);
  }

  it('the Russian bundle has the texts the checks rely on', () => {
    expect(plain.length).toBeGreaterThan(file === 'app.json' ? 100 : 3);
    if (file === 'app.json') expect(families.size).toBeGreaterThan(0);
  });

  it.each(SupportedLanguages.map((l) => l.code))('%s', (code) => {
    expect(existsSync(join(dir, code, file))).toBe(true);
    const b = read(code, file);
    const problems: string[] = [];
    for (const [k, v] of b) if (typeof v !== 'string' || v.trim() === '') problems.push(`empty or not a text: ${k}`);

    for (const k of plain) {
      const v = b.get(k);
      if (v === undefined) problems.push(`missing: ${k}`);
      else if (placeholders(v).join() !== placeholders(ru.get(k)!).join()) problems.push(`placeholders differ: ${k}`);
    }

    const cats = new Intl.PluralRules(intlLocale(code)).resolvedOptions().pluralCategories;
    for (const [base, ruForms] of families) {
      const want = cats.map((c) => `${base}_${c}`).sort();
      const have = [...b.keys()].filter((k) => k.startsWith(base + '_') && PLURAL.test(k.slice(base.length))).sort();
      if (have.join() !== want.join()) problems.push(`plural forms of ${base}: ${have.join(' ')} instead of ${want.join(' ')}`);
      const wanted = [...new Set(ruForms.flatMap((k) => placeholders(ru.get(k)!)))].sort();
      for (const k of have) {
        // "one day", "two days": the number may be in the word instead of the figure
        const optional = /_(zero|one|two)$/.test(k) ? ['count'] : [];
        const got = placeholders(b.get(k) ?? '');
        const need = wanted.filter((p) => !optional.includes(p));
        if (!need.every((p) => got.includes(p)) || !got.every((p) => wanted.includes(p)))
          problems.push(`placeholders differ: ${k}`);
      }
    }

    // A letter outside the language's script is a copied or misplaced text.
    const own = SCRIPT[scriptOf[code] ?? 'latin']!;
    for (const [k, v] of b) {
      if (typeof v !== 'string') continue;
      const rest = v.replace(/\{\{[^}]*\}\}/g, '').replace(KEPT, '').replace(own, '').replace(/\p{scx=Common}/gu, '');
      if (/[\p{L}\p{M}]/u.test(rest)) problems.push(`foreign letters in ${k}: ${v}`);
    }
    expect(problems).toEqual([]);
  });
});
