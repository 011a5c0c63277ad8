// The backup VPN link and the rescue addresses: where they come from, how they are stored
// and merged, and how they reach the engine.
import { AccountApi } from '../api/client';
import { getAccessToken, getRefreshToken } from '../api/tokens';
import { apiBase, builtinBackupLink } from '../config';
import { t } from '../i18n/setup';
import { local } from '../lib/storage';
import { callPlugin } from '../platform/plugins';
import { connectRequest } from './rules';

const BACKUP_KEY = 'orv-backup-sub';
const RESCUE_KEY = 'orv-rescue';

export interface RescueRecord {
  subMirror?: string;
  backupSub?: string;
  issued?: number;
  savedAt?: number;
}

export function isValidLink(v: unknown): v is string {
  return typeof v === 'string' && /^https?:\/\//i.test(v.trim());
}

export function validIssued(v: unknown): number | undefined {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : typeof v === 'number' ? v : NaN;
  return Number.isFinite(n) && n > 0 ? Math.floor(n) : undefined;
}

export function readRescue(): RescueRecord {
  try {
    const r = JSON.parse(local.get(RESCUE_KEY) ?? 'null') as RescueRecord | null;
    return r && typeof r === 'object' ? r : {};
  } catch {
    return {};
  }
}

/** Asks the account service for the backup link; only a clear answer changes what is stored. */
export async function refreshBackupLink(fetchFn: typeof fetch = (i, o) => window.fetch(i, o)): Promise<void> {
  let body: unknown;
  try {
    const res = await fetchFn(apiBase + '/cabinet/info/app-backup', { headers: { Accept: 'application/json' } });
    if (res.status < 200 || res.status >= 300) return;
    body = await res.json();
  } catch {
    return;
  }
  if (!body || typeof body !== 'object' || Array.isArray(body)) return;
  const b = body as { enabled?: unknown; url?: unknown };
  if (b.enabled === false) local.set(BACKUP_KEY, '');
  else if (isValidLink(b.url)) local.set(BACKUP_KEY, b.url.trim());
  else local.remove(BACKUP_KEY);
}

export function resolveBackupLink(builtin: string = builtinBackupLink): string | null {
  const announced = local.get(BACKUP_KEY);
  if (announced !== null) return isValidLink(announced) ? announced.trim() : null;
  const rescue = readRescue().backupSub;
  if (isValidLink(rescue)) return rescue.trim();
  return isValidLink(builtin) ? builtin.trim() : null;
}

export const isBackupAvailable = (): boolean => resolveBackupLink() !== null;

export async function connectBackup(): Promise<void> {
  const link = resolveBackupLink();
  if (!link) throw new Error(t('app.shell.backupUnavailable'));
  await callPlugin('Vpn', 'connect', connectRequest(link, null, 'backup'));
}

function sendToEngine(r: RescueRecord): void {
  if (!r.subMirror && !r.backupSub) return;
  void callPlugin('Vpn', 'setRescue', { subMirror: r.subMirror, backupSub: r.backupSub, issued: r.issued }).catch(
    () => undefined,
  );
}

export function mergeRescue(subMirror: unknown, backupSub: unknown, issued: unknown, now: number = Date.now()): boolean {
  const mirror = isValidLink(subMirror) ? subMirror.trim() : undefined;
  const backup = isValidLink(backupSub) ? backupSub.trim() : undefined;
  if (!mirror && !backup) return false;
  const stored = readRescue();
  const stamp = validIssued(issued);
  const storedStamp = validIssued(stored.issued);
  if (stamp !== undefined && storedStamp !== undefined && stamp < storedStamp) return false;
  const next: RescueRecord = { savedAt: now };
  const m = mirror ?? stored.subMirror;
  const b = backup ?? stored.backupSub;
  const i = stamp ?? storedStamp;
  if (m) next.subMirror = m;
  if (b) next.backupSub = b;
  if (i !== undefined) next.issued = i;
  const changed = next.subMirror !== stored.subMirror || next.backupSub !== stored.backupSub;
  local.set(RESCUE_KEY, JSON.stringify(next));
  sendToEngine(next);
  return changed;
}

let rescueRequest: Promise<boolean> | null = null;

/** One rescue request per page life; every caller shares its result. */
export function fetchRescue(): Promise<boolean> {
  if (!rescueRequest) {
    rescueRequest = (async () => {
      if (!getAccessToken() && !getRefreshToken()) return false;
      try {
        const r = await AccountApi.post<{ sub_mirror?: unknown; backup_sub?: unknown; issued?: unknown }>(
          '/cabinet/notifications/rescue',
        );
        return mergeRescue(r?.sub_mirror, r?.backup_sub, r?.issued);
      } catch {
        return false;
      }
    })();
  }
  return rescueRequest;
}

export async function syncRescueAtStart(): Promise<void> {
  const stored = readRescue();
  let answer: Record<string, unknown> = {};
  try {
    answer = ((await callPlugin('Vpn', 'getRescue', {})) ?? {}) as Record<string, unknown>;
  } catch {
    answer = {};
  }
  const stamp = validIssued(answer.issued);
  const storedStamp = validIssued(stored.issued);
  if (stamp !== undefined && (storedStamp === undefined || stamp > storedStamp)) {
    mergeRescue(answer.subMirror, answer.backupSub, answer.issued);
    return;
  }
  sendToEngine(stored);
}

/** For tests: a new page life. */
export function resetRescueRequest(): void {
  rescueRequest = null;
}
