const MONTH = 30 * 86400e3;

/** Share of the period still ahead; a missing or reversed period counts as 30 days. */
export function periodShare(start: string | null | undefined, end: string | null | undefined, now: number): number {
  const e = end ? Date.parse(end) : NaN;
  let s = start ? Date.parse(start) : NaN;
  if (Number.isNaN(e)) return 0;
  if (Number.isNaN(s) || s >= e) s = e - MONTH;
  return Math.max(0, Math.min(1, (e - now) / (e - s)));
}

/** The comma a list of facts is joined with: the Arabic comma in the Arabic-script languages. */
export function listComma(lang: string): string {
  return ['ar', 'fa', 'ur', 'ps'].includes(lang) ? '\u060c ' : ', ';
}
