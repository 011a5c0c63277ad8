// Every translation key named in the sources has a Russian and an English text.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { deepMerge, withDesktopOverrides, type Bundle } from './bundles';

const src = join(__dirname, '..');

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const p = join(dir, f);
    if (statSync(p).isDirectory()) return f === 'locales' ? [] : sources(p);
    return /\.(ts|tsx)$/.test(f) && !/\.test\.tsx?$/.test(f) ? [p] : [];
  });
}

function bundle(code: string): Bundle {
  const read = (f: string) => JSON.parse(readFileSync(join(src, 'i18n/locales', code, f), 'utf8')) as Bundle;
  return deepMerge(read('general.json'), withDesktopOverrides(read('app.json')));
}

function has(b: Bundle, key: string): boolean {
  const parts = key.split('.');
  const last = parts.pop()!;
  let node: unknown = b;
  for (const p of parts) node = (node as Record<string, unknown> | undefined)?.[p];
  const o = node as Record<string, unknown> | undefined;
  if (!o) return false;
  return typeof o[last] === 'string' || typeof o[last + '_other'] === 'string';
}

const keys = new Set<string>();
for (const f of sources(src)) {
  for (const m of readFileSync(f, 'utf8').matchAll(/['"`]((?:app|common|simpleMode)\.[A-Za-z0-9_.]+)['"`]/g)) {
    if (!m[1]!.endsWith('.')) keys.add(m[1]!);
  }
}

describe('translation keys', () => {
  it('finds the keys the sources name', () => expect(keys.size).toBeGreaterThan(80));
  it.each(['ru', 'en'])('%s has a text for every key', (code) => {
    const b = bundle(code);
    expect([...keys].filter((k) => !has(b, k))).toEqual([]);
  });
  it('the Russian texts carry no Latin words except the product, VPN and the brands Russians write in Latin', () => {
    const b = bundle('ru');
    const texts: string[] = [];
    const walk = (o: unknown) => {
      if (typeof o === 'string') texts.push(o);
      else if (o && typeof o === 'object') Object.values(o).forEach(walk);
    };
    walk(b);
    const latin = texts
      .map((t) => t.replace(/\{\{\w+\}\}|Orvantide|VPN|Google|Apple ID|Apple|Discord|\bID\b/g, ''))
      .filter((t) => /[A-Za-z]{2,}/.test(t));
    expect(latin).toEqual([]);
  });
});
