// What keeps the VPN page from connecting, when something does: the condition the status
// block explains instead of the server line, with the one action that helps.
import { isServiceDown } from './rules';

export type Trouble = 'panelDown' | 'noPlan' | 'planEnded' | 'serviceDown' | 'serversFailed';

/** Why a server list did not load, as far as its text tells. */
export type ListFailure = 'service' | 'refused' | 'server' | 'network' | 'other';

/** The HTTP status in the engine's "the subscription answered HTTP n" text, if any. */
function httpStatus(text: string): number | null {
  const m = /подписка вернула http (\d{3})/i.exec(text) ?? /\bhttp (\d{3})\b/i.exec(text);
  return m ? Number(m[1]) : null;
}

export function listFailure(text: string, code?: string | null): ListFailure {
  if (code === 'service_unavailable' || isServiceDown(text)) return 'service';
  const t = text.trim().toLowerCase();
  const status = httpStatus(t);
  if (status !== null) {
    if (status === 408 || status === 429 || status >= 500) return 'server';
    if (status >= 400) return 'refused';
    return 'other';
  }
  // The subscription's host answered and turned the connection away: the internet works.
  if (/refused/.test(t)) return 'server';
  if (/timed out|timeout|deadline|dns:|unable to resolve|unreachable|reset|secure connection|network|failed to connect|econn|no such host/.test(t)) {
    return 'network';
  }
  return 'other';
}

export const listFailureText: Record<ListFailure, string> = {
  service: 'app.vpn.error.serviceDown',
  refused: 'app.vpn.serversFailed.textRefused',
  server: 'app.vpn.serversFailed.textServer',
  network: 'app.vpn.serversFailed.text',
  other: 'app.vpn.serversFailed.textOther',
};

export interface TroubleInput {
  /** The tunnel is up, paused or switching, or the backup VPN runs: nothing to explain. */
  busy: boolean;
  link: string | null;
  /** The subscription query: undefined until it has answered. */
  subscription: { is_active?: boolean } | null | undefined;
  subscriptionLoaded: boolean;
  accountFailed: boolean;
  listError: string | null;
  listErrorCode: string | null;
  servers: number;
  rescuing: boolean;
}

export function deriveTrouble(i: TroubleInput): Trouble | null {
  if (i.busy) return null;
  if (!i.link && !i.subscriptionLoaded && i.accountFailed) return 'panelDown';
  if (i.subscriptionLoaded) {
    if (!i.subscription) return 'noPlan';
    if (i.subscription.is_active !== true) return 'planEnded';
  }
  if (!i.link || !i.listError || i.servers > 0) return null;
  if (listFailure(i.listError, i.listErrorCode) === 'service') return 'serviceDown';
  return i.subscription?.is_active === true && !i.rescuing ? 'serversFailed' : null;
}
