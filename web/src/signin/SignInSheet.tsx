// The sign-in sheet: Telegram, the service's OAuth providers, e-mail and the other guest
// accounts of this computer; in "link" mode it adds a sign-in way to the current account.
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { QRCodeSVG } from 'qrcode.react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi, accountApi } from '../api/client';
import { attachDevice, useAuthStore, type User } from '../auth/authStore';
import { errorStatus } from '../format/account';
import { openExternalLink } from '../format/links';
import { registerBackHandler } from '../platform/back';
import { TitleBar } from '../shell/TitleBar';
import { IconClose } from '../ui/icons';
import { Logo } from '../ui/Logo';
import { Spinner } from '../ui/Spinner';
import { DeviceAccountList } from './DeviceAccountList';
import { EmailPart } from './EmailPart';
import { oauthErrorKey, runOAuthBrowser } from './oauth';
import { useSignInSheetStore } from './store';
import { botLink, initialTg, POLL_MS, tgStep, type SheetMode, type TgEffect, type TgEvent, type TgState } from './telegram';
import '../ui/account.css';
import './signin.css';

export type SheetError = { key: string } | { text: string } | null;

const fresh = { staleTime: 60_000, retry: 2, refetchOnWindowFocus: true } as const;

interface Provider {
  name: string;
  display_name?: string;
}

/** Adding a way is done: bind the device, reload the user and every answer, close. */
export function useFinishLink(close: () => void) {
  const qc = useQueryClient();
  return useCallback(async () => {
    await attachDevice();
    await useAuthStore.getState().refreshUser();
    void qc.invalidateQueries();
    close();
  }, [qc, close]);
}

export function SignInSheet({ mode = 'login', onClose }: { mode?: SheetMode; onClose?: () => void }) {
  const { t } = useTranslation();
  const closable = !!onClose;
  const close = useCallback(() => onClose?.(), [onClose]);
  const user = useAuthStore((s) => s.user);
  const [error, setError] = useState<SheetError>(null);
  const finishLink = useFinishLink(close);

  const branding = useQuery({ queryKey: ['orv-branding'], queryFn: () => AccountApi.get<{ name?: string }>('/cabinet/branding'), ...fresh });
  const emailAuth = useQuery({
    queryKey: ['orv-email-auth'],
    queryFn: () => AccountApi.get<{ enabled?: boolean }>('/cabinet/branding/email-auth'),
    ...fresh,
  });
  const providers = useQuery({
    queryKey: ['orv-oauth-providers'],
    queryFn: () => AccountApi.get<{ providers?: Provider[] }>('/cabinet/auth/oauth/providers'),
    ...fresh,
  });

  // A closable login sheet goes away once someone else is signed in.
  const openedAs = useRef<number | null>(user?.id ?? null);
  useEffect(() => {
    const id = user?.id ?? null;
    if (openedAs.current === null) {
      openedAs.current = id;
      return;
    }
    if (mode === 'login' && closable && id !== null && id !== openedAs.current) close();
  }, [user?.id, mode, closable, close]);

  useEffect(() => {
    if (!closable) return;
    return registerBackHandler(() => {
      close();
      return true;
    });
  }, [closable, close]);

  const onEffect = useCallback(
    (e: NonNullable<TgEffect>) => {
      if (e.kind === 'merge') useSignInSheetStore.getState().startMerge(e.token);
      else if (e.kind === 'finishLink') void finishLink();
      else {
        const store = useAuthStore.getState();
        try {
          store.setTokens(e.tokens.access, e.tokens.refresh);
        } catch {
          setError({ key: 'app.auth.errors.loginFailed' });
          return;
        }
        void (async () => {
          if (e.tokens.user && typeof e.tokens.user === 'object') store.setUser(e.tokens.user as User);
          else await store.refreshUser();
          void attachDevice();
          close();
        })();
      }
    },
    [finishLink, close],
  );

  const tg = useTelegramAttempt(mode, onEffect);
  // The line sits at the top of the card; a form further down must not fail out of sight.
  const errorLine = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (error) errorLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [error]);
  const title = branding.data?.name || 'Orvantide';
  const list = (providers.data?.providers ?? []).filter((p) => p && typeof p.name === 'string');
  const shownError = error ?? (tg.state.errorKey ? { key: tg.state.errorKey } : null);

  const body = (
    <div className="orv-signin" data-signin={mode}>
      {closable && (
        <button type="button" className="orv-icon-button orv-signin-close" onClick={close} aria-label={t('common.close')}>
          <IconClose />
        </button>
      )}
      <header className="orv-signin-head">
        <Logo size={56} />
        <h1>{title}</h1>
        {!closable && mode === 'login' && <p className="orv-muted">{t('app.auth.linkedText')}</p>}
        {mode === 'link' && (
          <>
            <p className="orv-muted">{t('app.auth.linkIntro')}</p>
            {user && <p className="orv-signin-id">{t('app.auth.accountId', { id: user.id })}</p>}
          </>
        )}
      </header>
      <div className="orv-card orv-signin-card">
        {shownError && (
          <p className="orv-error orv-signin-error" role="alert" data-error ref={errorLine}>
            {'key' in shownError ? t(shownError.key) : shownError.text}
          </p>
        )}
        <TelegramBlock mode={mode} tg={tg} />
        {list.length > 0 && (
          <>
            <Divider>{t('app.auth.or')}</Divider>
            <OAuthButtons mode={mode} providers={list} setError={setError} onLinked={finishLink} onSignedIn={close} />
          </>
        )}
        {emailAuth.data?.enabled === true && <EmailPart mode={mode} setError={setError} onLinked={finishLink} />}
        <DeviceAccountList setError={setError} onSwitched={close} />
      </div>
    </div>
  );

  if (!closable) {
    return (
      <div className="orv-gate-screen" data-screen="linked">
        <TitleBar />
        <div className="orv-signin-scroll">{body}</div>
      </div>
    );
  }
  return (
    <div className="orv-overlay" role="presentation">
      <div className="orv-backdrop" data-orv-backdrop onClick={close} />
      <section className="orv-sheet orv-signin-sheet" role="dialog" aria-modal="true" aria-label={title}>
        {body}
      </section>
    </div>
  );
}

export function Divider({ children }: { children: ReactNode }) {
  return (
    <div className="orv-divider" role="separator">
      <span>{children}</span>
    </div>
  );
}

interface TgHandle {
  state: TgState;
  restart(): void;
}

/** Runs the Telegram attempt: request, polls every 2.5 s, expiry, and a poll on return. */
function useTelegramAttempt(mode: SheetMode, onEffect: (e: NonNullable<TgEffect>) => void): TgHandle {
  const [state, setState] = useState<TgState>(initialTg);
  const current = useRef<TgState>(initialTg);
  const generation = useRef(0);
  const alive = useRef(false);
  const pollTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const expiryTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const effectRef = useRef(onEffect);
  effectRef.current = onEffect;

  const clearTimers = () => {
    if (pollTimer.current) clearTimeout(pollTimer.current);
    if (expiryTimer.current) clearTimeout(expiryTimer.current);
    pollTimer.current = expiryTimer.current = null;
  };
  const dispatch = (e: TgEvent): TgState => {
    const r = tgStep(mode, current.current, e);
    current.current = r.state;
    setState(r.state);
    if (r.effect) effectRef.current(r.effect);
    return r.state;
  };

  const poll = async () => {
    const gen = generation.current;
    const s = current.current;
    if (!alive.current || s.phase !== 'waiting' || s.polling || !s.attempt) return;
    if (pollTimer.current) clearTimeout(pollTimer.current);
    pollTimer.current = null;
    dispatch({ type: 'pollStart' });
    const path = mode === 'link' ? '/cabinet/auth/account/link/telegram/deeplink/poll' : '/cabinet/auth/deeplink/poll';
    let status = 0;
    let body: unknown = null;
    try {
      const r = await accountApi.post(path, { token: s.attempt.token }, { validateStatus: () => true });
      status = r.status;
      body = r.data;
    } catch {
      // a failed request keeps polling
    }
    if (!alive.current || gen !== generation.current) return;
    const after = dispatch({ type: 'pollAnswer', status, body });
    if (after.phase === 'waiting') pollTimer.current = setTimeout(() => void poll(), POLL_MS);
    else clearTimers();
  };

  const start = async () => {
    clearTimers();
    const gen = ++generation.current;
    dispatch({ type: 'request' });
    const path = mode === 'link' ? '/cabinet/auth/account/link/telegram/deeplink' : '/cabinet/auth/deeplink/request';
    try {
      const body = await AccountApi.post(path, {});
      if (!alive.current || gen !== generation.current) return;
      const s = dispatch({ type: 'attempt', body });
      if (s.phase !== 'waiting' || !s.attempt) return;
      pollTimer.current = setTimeout(() => void poll(), POLL_MS);
      expiryTimer.current = setTimeout(() => {
        if (gen !== generation.current) return;
        dispatch({ type: 'expire' });
        clearTimers();
      }, s.attempt.expiresIn * 1000);
    } catch (e) {
      if (!alive.current || gen !== generation.current) return;
      dispatch({ type: 'requestFailed', status: errorStatus(e) });
    }
  };

  useEffect(() => {
    alive.current = true;
    void start();
    const back = () => {
      if (document.visibilityState === 'visible') void poll();
    };
    document.addEventListener('visibilitychange', back);
    window.addEventListener('focus', back);
    return () => {
      alive.current = false;
      generation.current++;
      clearTimers();
      document.removeEventListener('visibilitychange', back);
      window.removeEventListener('focus', back);
    };
    // The attempt belongs to the sheet's mode; the helpers read refs only.
  }, [mode]);

  return { state, restart: () => void start() };
}

function TelegramBlock({ mode, tg }: { mode: SheetMode; tg: TgHandle }) {
  const { t } = useTranslation();
  const { state } = tg;
  if (state.phase === 'preparing') {
    return (
      <div className="orv-tg is-preparing" data-tg="preparing">
        <Spinner />
        <p className="orv-muted">{t('app.auth.preparing')}</p>
      </div>
    );
  }
  if (state.phase === 'failed' || state.phase === 'expired') {
    return (
      <div className="orv-tg" data-tg={state.phase}>
        <button type="button" className="orv-btn orv-btn-primary orv-tg-button" onClick={tg.restart}>
          {t('app.offline.retry')}
        </button>
      </div>
    );
  }
  const a = state.attempt;
  if (!a) return null;
  const link = mode === 'link' ? a.miniappUrl ?? botLink(a) : botLink(a);
  const open = () => void openExternalLink(link).catch(() => undefined);
  return (
    <div className="orv-tg" data-tg={state.phase}>
      <button type="button" className="orv-btn orv-tg-button" onClick={open} data-tg-open>
        <TelegramIcon />
        {t(mode === 'link' ? 'app.auth.telegramLink' : 'app.auth.telegramLogin')}
      </button>
      {mode === 'login' ? (
        <div className="orv-tg-qr">
          <div className="orv-qr">
            <QRCodeSVG value={link} size={148} level="M" marginSize={0} />
          </div>
          <p className="orv-muted">{t('app.auth.qrHint')}</p>
          {a.botUsername && (
            <p className="orv-tg-bot" dir="ltr">
              @{a.botUsername}
            </p>
          )}
        </div>
      ) : (
        <p className="orv-muted">{t('app.auth.telegramLinkHint')}</p>
      )}
      {state.phase === 'waiting' && (
        <p className="orv-muted orv-tg-waiting" data-tg-waiting>
          <span className="orv-pulse" aria-hidden />
          {t('app.auth.waiting')}
        </p>
      )}
    </div>
  );
}

function OAuthButtons(p: {
  mode: SheetMode;
  providers: Provider[];
  setError(e: SheetError): void;
  onLinked(): Promise<void>;
  onSignedIn(): void;
}) {
  const { t } = useTranslation();
  const [running, setRunning] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const run = async (name: string) => {
    p.setError(null);
    setRunning(name);
    const provider = encodeURIComponent(name);
    try {
      const start = await AccountApi.get<{ authorize_url?: string; state?: string }>(
        p.mode === 'login' ? `/cabinet/auth/oauth/${provider}/authorize` : `/cabinet/auth/account/link/${provider}/init`,
      );
      if (!start?.authorize_url || !start.state) throw new Error('no authorize address');
      let pass;
      try {
        pass = await runOAuthBrowser(start.authorize_url, start.state, t('app.auth.oauthCancel'));
      } catch (e) {
        const key = oauthErrorKey(e instanceof Error ? e.message : String(e));
        if (key && alive.current) p.setError({ key });
        return;
      }
      if (p.mode === 'login') {
        await useAuthStore.getState().loginWithOAuth(name, pass.code, pass.state, pass.deviceId);
        p.onSignedIn();
        return;
      }
      const r = await AccountApi.post<{ success?: boolean; merge_required?: boolean; merge_token?: string; message?: string }>(
        `/cabinet/auth/account/link/${provider}/callback`,
        { code: pass.code, state: pass.state, ...(pass.deviceId ? { device_id: pass.deviceId } : {}) },
      );
      if (r?.merge_required && r.merge_token) useSignInSheetStore.getState().startMerge(r.merge_token);
      else if (r?.success) await p.onLinked();
      else if (alive.current) p.setError(r?.message ? { text: r.message } : { key: 'app.auth.errors.linkFailed' });
    } catch {
      if (alive.current) p.setError({ key: 'app.auth.errors.oauthFailed' });
    } finally {
      if (alive.current) setRunning(null);
    }
  };

  return (
    <div className="orv-oauth-row">
      {p.providers.map((pr) => (
        <button
          key={pr.name}
          type="button"
          className="orv-oauth"
          disabled={running !== null}
          data-provider={pr.name}
          onClick={() => void run(pr.name)}
        >
          {running === pr.name ? <span className="orv-mini-spinner" aria-hidden /> : <ProviderIcon name={pr.name} />}
          <span>{pr.display_name || pr.name}</span>
        </button>
      ))}
    </div>
  );
}

// Each provider gets a small drawn mark of its own, so a button never repeats its name in letters.
const line = { fill: 'none', stroke: '#fff', strokeWidth: 1.8, strokeLinecap: 'round', strokeLinejoin: 'round' } as const;

const MARKS: Record<string, { bg: string; draw: ReactNode }> = {
  google: {
    bg: '#ffffff',
    draw: (
      <g fill="none" strokeWidth="3">
        <path d="M15.2 7.2A6 6 0 0 0 4.7 7.2" stroke="#EA4335" />
        <path d="M4.7 7.2a6 6 0 0 0 0 5.6" stroke="#FBBC05" />
        <path d="M4.7 12.8a6 6 0 0 0 10.6 0" stroke="#34A853" />
        <path d="M15.3 12.8A6 6 0 0 0 16 10h-5.5" stroke="#4285F4" />
      </g>
    ),
  },
  yandex: { bg: '#FC3F1D', draw: <path {...line} d="M6.5 4.5 10 10.5l3.5-6M10 10.5v5" /> },
  discord: {
    bg: '#5865F2',
    draw: (
      <>
        <path {...line} d="M5.5 13.5c-.7-2.6-.4-5.2 1-7.3 1-.5 2-.8 3.5-.8s2.5.3 3.5.8c1.4 2.1 1.7 4.7 1 7.3-1.3.9-2.8 1.3-4.5 1.3s-3.2-.4-4.5-1.3z" />
        <circle cx="8" cy="10.3" r="1.1" fill="#fff" />
        <circle cx="12" cy="10.3" r="1.1" fill="#fff" />
      </>
    ),
  },
  vk: { bg: '#0077FF', draw: <path {...line} d="M4 7l3.2 6.5L10 8.5l2.8 5L16 7" /> },
  apple: {
    bg: '#111111',
    draw: (
      <path
        fill="#fff"
        d="M13.2 10.6c0-1.4 1.1-2 1.2-2.1-.7-1-1.7-1.1-2-1.1-.9-.1-1.7.5-2.1.5-.4 0-1.1-.5-1.8-.5-.9 0-1.8.6-2.3 1.4-1 1.7-.3 4.3.7 5.7.5.7 1 1.5 1.8 1.4.7 0 1-.5 1.8-.5s1.1.5 1.8.4c.8 0 1.2-.7 1.7-1.4.5-.8.7-1.6.8-1.6-.1 0-1.6-.6-1.6-2.2zM11.8 6.4c.4-.5.7-1.1.6-1.8-.6 0-1.3.4-1.7.9-.4.4-.7 1.1-.6 1.7.7.1 1.3-.3 1.7-.8z"
      />
    ),
  },
};

// A provider without a mark of its own: a key.
const OTHER_MARK = { bg: '#6b7280', draw: <path {...line} d="M11.5 8.5a3 3 0 1 0-1 2.3L15 15.3M13.3 13.6l1.4-1.4" /> };

export function ProviderIcon({ name }: { name: string }) {
  const m = MARKS[name] ?? OTHER_MARK;
  return (
    <svg width="20" height="20" viewBox="0 0 20 20" aria-hidden className="orv-oauth-icon" data-mark={MARKS[name] ? name : 'other'}>
      <rect width="20" height="20" rx="6" fill={m.bg} stroke={m.bg === '#ffffff' ? 'rgba(0,0,0,0.12)' : 'none'} />
      {m.draw}
    </svg>
  );
}

function TelegramIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" aria-hidden className="orv-tg-icon">
      <circle cx="12" cy="12" r="12" fill="#2AABEE" />
      <path fill="#fff" d="M5.4 11.8l10.9-4.2c.5-.2 1 .1.8.9l-1.9 8.8c-.1.6-.5.8-1 .5l-2.8-2.1-1.4 1.3c-.2.2-.3.3-.6.3l.2-2.9 5.3-4.8c.2-.2 0-.3-.3-.1l-6.5 4.1-2.8-.9c-.6-.2-.6-.6.1-.9z" />
    </svg>
  );
}
