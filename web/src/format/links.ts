// Opening links: a Telegram public link goes as the app link with the web link as fallback.
import { callPlugin } from '../platform/plugins';

export function telegramAppLink(link: string): string | null {
  let u: URL;
  try {
    u = new URL(link);
  } catch {
    return null;
  }
  if (u.hostname !== 't.me' || (u.protocol !== 'https:' && u.protocol !== 'http:')) return null;
  const [domain, appname] = u.pathname.split('/').filter(Boolean);
  if (!domain) return null;
  const q = new URLSearchParams();
  q.set('domain', domain);
  if (appname) q.set('appname', appname);
  u.searchParams.forEach((v, k) => q.append(k, v));
  return 'tg://resolve?' + q.toString();
}

export async function openExternalLink(link: string): Promise<void> {
  const app = telegramAppLink(link);
  await callPlugin('Links', 'open', app ? { url: app, fallback: link } : { url: link });
}

export const withoutScheme = (link: string) => link.replace(/^https?:\/\//, '');
