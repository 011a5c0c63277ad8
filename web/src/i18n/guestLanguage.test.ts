import { describe, expect, it } from 'vitest';
import { guestLanguageToSend } from './guestLanguage';
import { SupportedLanguages } from './languages';

const available = SupportedLanguages.filter((l) => ['ru', 'en', 'de'].includes(l.code));
const guest = { id: 1, auth_type: 'device', language: 'ru', telegram_id: null, email: null };
const empty = { balance_kopeks: 0, reserve_minor: 0 };

describe('guest account language', () => {
  it.each<[string, Parameters<typeof guestLanguageToSend>, string | null]>([
    ['a fresh guest with an English browser', [guest, false, 'en', available, empty], 'en'],
    ['the language already matches', [{ ...guest, language: 'en-US' }, false, 'en', available, empty], null],
    ['picked by hand', [guest, true, 'en', available, empty], null],
    ['not offered by the service', [guest, false, 'fa', available, empty], null],
    ['money on the account', [guest, false, 'en', available, { balance_kopeks: 100, reserve_minor: 0 }], null],
    ['a reserve held', [guest, false, 'en', available, { balance_kopeks: 0, reserve_minor: 5 }], null],
    ['wallet not known yet', [guest, false, 'en', available, undefined], null],
    ['a Telegram account', [{ ...guest, telegram_id: 5 }, false, 'en', available, empty], null],
    ['an e-mail account', [{ ...guest, email: 'a@b.c' }, false, 'en', available, empty], null],
    ['not a device account', [{ ...guest, auth_type: 'email' }, false, 'en', available, empty], null],
  ])('%s', (_, args, want) => expect(guestLanguageToSend(...args)).toBe(want));
});
