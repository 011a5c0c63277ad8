import { describe, expect, it } from 'vitest';
import { earnedFrom, friendState, monthBars } from './rules';

describe('friends', () => {
  it.each([
    [{ has_subscription: true, has_paid: true }, 'paying'],
    [{ has_subscription: true, has_paid: false }, 'trial'],
    [{ has_subscription: false, has_paid: true }, 'lapsed'],
    [{}, 'idle'],
  ])('%j is %s', (r, s) => expect(friendState({ id: 1, ...r })).toBe(s));

  it('sums earnings by the friend name, else the username', () => {
    const e = [
      { created_at: '2026-12-01', amount_kopeks: 100, referral_first_name: ' Ann ' },
      { created_at: '2026-12-01', amount_kopeks: 50, referral_first_name: null, referral_username: 'ann' },
      { created_at: '2026-12-01', amount_kopeks: 7, referral_first_name: 'Ann' },
    ];
    expect(earnedFrom('Ann', e)).toBe(107);
    expect(earnedFrom('ann', e)).toBe(50);
  });

  it('bars cover six months with a floor of 4 percent', () => {
    const bars = monthBars(
      [
        { created_at: '2026-12-05T10:00:00', amount_kopeks: 300 },
        { created_at: '2026-10-05T10:00:00', amount_kopeks: 100 },
        { created_at: '2026-05-05T10:00:00', amount_kopeks: 900 },
      ],
      new Date('2026-12-16T12:00:00'),
    );
    expect(bars.map((b) => b.height)).toEqual([4, 4, 4, 33, 4, 100]);
    expect(bars[0]!.month.getMonth()).toBe(6);
  });
});
