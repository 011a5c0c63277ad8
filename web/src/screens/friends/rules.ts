export interface Referral {
  id: number;
  first_name?: string | null;
  username?: string | null;
  created_at?: string;
  has_subscription?: boolean;
  has_paid?: boolean;
}

export interface Earning {
  created_at: string;
  amount_kopeks: number;
  referral_first_name?: string | null;
  referral_username?: string | null;
}

export type FriendState = 'paying' | 'trial' | 'lapsed' | 'idle';

export function friendState(r: Referral): FriendState {
  if (r.has_subscription && r.has_paid) return 'paying';
  if (r.has_subscription) return 'trial';
  if (r.has_paid) return 'lapsed';
  return 'idle';
}

export const friendName = (r: Referral): string | null => r.first_name || r.username || null;

export function earnedFrom(name: string | null, earnings: Earning[]): number {
  if (!name) return 0;
  return earnings
    .filter((e) => (e.referral_first_name || e.referral_username || '').trim() === name.trim())
    .reduce((s, e) => s + e.amount_kopeks, 0);
}

/** The last six calendar months, oldest first, with each month's sum and bar height in percent. */
export function monthBars(earnings: Earning[], now: Date): { month: Date; sum: number; height: number }[] {
  const months = Array.from({ length: 6 }, (_, i) => new Date(now.getFullYear(), now.getMonth() - 5 + i, 1));
  const sums = months.map((m) =>
    earnings
      .filter((e) => {
        const d = new Date(e.created_at);
        return d.getFullYear() === m.getFullYear() && d.getMonth() === m.getMonth();
      })
      .reduce((s, e) => s + e.amount_kopeks, 0),
  );
  const top = Math.max(1, ...sums);
  return months.map((month, i) => ({ month, sum: sums[i]!, height: Math.max(4, Math.round((sums[i]! / top) * 100)) }));
}
