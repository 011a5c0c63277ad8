import type { Device } from '../../format/account';

export type DeviceKind = 'tablet' | 'phone' | 'laptop' | 'computer';

export function deviceName(d: Device): string {
  return d.local_name?.trim() || d.device_model?.trim() || d.platform || d.hwid.slice(0, 8);
}

export function deviceKind(d: Device): DeviceKind {
  const s = `${d.platform ?? ''} ${d.device_model ?? ''}`.toLowerCase();
  // Tablets first: most of them run Android and would otherwise read as phones.
  if (/ipad|tablet|matepad|(^|[^a-z])(tab|pad)([^a-z]|$)/.test(s)) return 'tablet';
  if (['iphone', 'android', 'ios', 'phone'].some((w) => s.includes(w))) return 'phone';
  if (['mac', 'book', 'laptop'].some((w) => s.includes(w))) return 'laptop';
  return 'computer';
}

export function daysSinceSeen(d: Device, now: number): number {
  const t = Date.parse(d.last_seen_at ?? d.created_at ?? '');
  return Number.isNaN(t) ? 0 : Math.max(0, Math.floor((now - t) / 86400e3));
}

/** This computer first, the rest in the service's order. */
export function ordered(devices: Device[], hwid: string | null): Device[] {
  return [...devices.filter((d) => d.hwid === hwid), ...devices.filter((d) => d.hwid !== hwid)];
}

/** The name to send: null when blank; undefined when nothing changed. */
export function renameValue(text: string, current: string | null | undefined): string | null | undefined {
  const next = text.trim() === '' ? null : text.trim();
  const was = current?.trim() ? current.trim() : null;
  return next === was ? undefined : next;
}
