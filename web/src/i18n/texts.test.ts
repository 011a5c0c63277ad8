// What a reader sees in the texts that take numbers, and the typography of each bundle.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { beforeAll, describe, expect, it } from 'vitest';
import { SupportedLanguages } from './languages';
import { changeLanguage, i18n, setupTranslations } from './setup';

describe('texts with numbers', () => {
  beforeAll(async () => {
    localStorage.clear();
    await setupTranslations();
  });

  it.each<[string, string, Record<string, unknown>, string]>([
    ['ru', 'app.money.days', { count: 1 }, '1 день'],
    ['ru', 'app.money.days', { count: 3 }, '3 дня'],
    ['ru', 'app.money.days', { count: 11 }, '11 дней'],
    ['ru', 'app.money.days', { count: 21 }, '21 день'],
    ['ru', 'app.desktop.friends.count', { count: 5, paying: 1 }, 'всего 5, с оплатой 1'],
    ['ua', 'app.desktop.friends.count', { count: 1, paying: 1 }, 'усього 1, з оплатою 1'],
    ['en', 'app.desktop.friends.count', { count: 1, paying: 1 }, '1 total, 1 paying'],
    // A count of friends that pay stands after a label, not as the subject of a plural verb.
    ['ar', 'app.desktop.friends.count', { count: 1, paying: 1 }, 'الإجمالي: 1، الدافعون: 1'],
    ['es', 'app.desktop.friends.count', { count: 3, paying: 1 }, '3 en total, con pago: 1'],
    ['fr', 'app.desktop.friends.count', { count: 3, paying: 1 }, '3 au total, payants : 1'],
    ['ar', 'app.money.days', { count: 0 }, '0 يوم'],
    ['ar', 'app.money.days', { count: 1 }, 'يوم واحد'],
    ['ar', 'app.money.days', { count: 2 }, 'يومان'],
    ['ar', 'app.desktop.devices.daysAgo', { count: 3 }, 'منذ 3 أيام'],
    ['ar', 'app.desktop.devices.daysAgo', { count: 11 }, 'منذ 11 يومًا'],
    ['ar', 'app.desktop.devices.daysAgo', { count: 100 }, 'منذ 100 يوم'],
  ])('%s %s %j', async (lang, key, values, want) => {
    await changeLanguage(lang);
    expect(i18n.t(key, values)).toBe(want);
  });
});

// Straight and curly apostrophes in one language read as a mistake; Uzbek's oʻ and gʻ are letters.
describe('one apostrophe per language', () => {
  const dir = join(__dirname, 'locales');
  it.each(SupportedLanguages.map((l) => l.code))('%s', (code) => {
    const text = ['app.json', 'general.json'].map((f) => readFileSync(join(dir, code, f), 'utf8')).join('\n');
    const kinds = new Set([...text.replace(/(?<=[oOgG])ʻ/g, '').matchAll(/(?<=\p{L})['’ʼ‘](?=\p{L})/gu)].map((m) => m[0]));
    expect([...kinds].length).toBeLessThanOrEqual(1);
  });
});
