// Invite codes carried by the link that opened the program.
import { listenDesktop } from '../platform/bridge';
import { callPlugin } from '../platform/plugins';
import { session } from '../lib/storage';

const CODE = /^[A-Za-z0-9_-]{1,64}$/;

export function inviteCode(link: string): string | null {
  let url: URL;
  try {
    url = new URL(link);
  } catch {
    return null;
  }
  const path = url.pathname.replace(/^\/+/, '/');
  const m = /^\/i\/([^/]+)\/?$/.exec(path) ?? /^\/\/?i\/([^/]+)\/?$/.exec('/' + url.host + path);
  const fromPath = m?.[1] ? decodeURIComponent(m[1]) : null;
  if (fromPath && CODE.test(fromPath)) return fromPath;
  const ref = url.searchParams.get('ref');
  if (ref && CODE.test(ref)) return ref;
  return null;
}

function take(link: unknown): void {
  if (typeof link !== 'string') return;
  const code = inviteCode(link);
  if (code) session.set('orv_pending_invite', code);
}

export function installInviteListener(): void {
  void callPlugin('App', 'getLaunchUrl', {})
    .then((r) => take((r as { url?: unknown } | null)?.url))
    .catch(() => undefined);
  listenDesktop<{ url?: unknown }>('App', 'appUrlOpen', (d) => take(d?.url));
}
