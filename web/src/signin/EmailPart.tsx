// The e-mail part of the sign-in sheet: sign-in and registration tabs, the single link
// form, the check-your-mail and merge-code cards, and the forgotten password.
import { useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { AccountApi } from '../api/client';
import { useAuthStore } from '../auth/authStore';
import { errorDetail, errorStatus } from '../format/account';
import type { SheetError } from './SignInSheet';
import { useSignInSheetStore } from './store';
import { emailFormError, emailRequestError, emailValid, registrationLanguage, type EmailTab } from './rules';
import type { SheetMode } from './telegram';

type Card = { kind: 'checkEmail'; email: string } | { kind: 'code' } | null;

export function EmailPart(p: { mode: SheetMode; setError(e: SheetError): void; onLinked(): Promise<void> }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [tab, setTab] = useState<EmailTab>('login');
  const [firstName, setFirstName] = useState('');
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [repeat, setRepeat] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [card, setCard] = useState<Card>(null);
  const [forgotSent, setForgotSent] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const register = p.mode === 'login' && tab === 'register';
  const fail = (e: unknown) => {
    if (!alive.current) return;
    p.setError(emailRequestError(errorStatus(e), errorDetail(e)));
  };
  const guarded = async (fn: () => Promise<void>, onError: (e: unknown) => void = fail) => {
    setBusy(true);
    try {
      await fn();
    } catch (e) {
      onError(e);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    p.setError(null);
    setForgotSent(false);
    const local = emailFormError(p.mode, tab, { email, password, repeat });
    if (local) return p.setError({ key: local });
    const address = email.trim();
    if (p.mode === 'link') {
      return void guarded(async () => {
        const r = await AccountApi.post<{ merge_required?: boolean; merge_token?: string; merge_verification?: string; email?: string }>(
          '/cabinet/auth/email/register',
          { email: address, password },
        );
        if (r?.merge_token) useSignInSheetStore.getState().startMerge(r.merge_token);
        else if (r?.merge_verification === 'email_code') setCard({ kind: 'code' });
        else setCard({ kind: 'checkEmail', email: r?.email || address });
      });
    }
    if (register) {
      return void guarded(async () => {
        const r = await useAuthStore
          .getState()
          .registerWithEmail(address, password, firstName.trim(), registrationLanguage(navigator.language));
        setCard({ kind: 'checkEmail', email: r?.email || address });
      });
    }
    void guarded(() => useAuthStore.getState().loginWithEmail(address, password));
  };

  const verify = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    p.setError(null);
    void guarded(
      async () => {
        const r = await AccountApi.post<{ merge_token?: string }>('/cabinet/auth/email/merge/verify', { code: code.trim() });
        if (r?.merge_token) useSignInSheetStore.getState().startMerge(r.merge_token);
        else await p.onLinked();
      },
      () => alive.current && p.setError({ key: 'app.auth.errors.mergeCodeInvalid' }),
    );
  };

  const forgot = () => {
    if (busy) return;
    p.setError(null);
    setForgotSent(false);
    if (!emailValid(email)) return p.setError({ key: 'app.auth.errors.emailInvalid' });
    void guarded(
      async () => {
        await AccountApi.post('/cabinet/auth/password/forgot', { email: email.trim() });
        if (alive.current) setForgotSent(true);
      },
      () => alive.current && p.setError({ key: 'app.auth.errors.forgotFailed' }),
    );
  };

  if (card?.kind === 'checkEmail') {
    return (
      <div className="orv-email-card" data-card="check-email">
        <h2>{t('app.auth.checkEmailTitle')}</h2>
        <p className="orv-email-address" dir="ltr">
          {card.email}
        </p>
        <p className="orv-muted">{t('app.auth.registeredText')}</p>
        <p className="orv-muted">{t('app.auth.registeredHint')}</p>
        <button
          type="button"
          className="orv-btn"
          onClick={() => {
            setCard(null);
            setTab('login');
            setPassword('');
            setRepeat('');
          }}
        >
          {t('app.auth.backToLogin')}
        </button>
      </div>
    );
  }
  if (card?.kind === 'code') {
    return (
      <form className="orv-email-card" data-card="merge-code" onSubmit={verify}>
        <h2>{t('app.auth.mergeCodeTitle')}</h2>
        <p className="orv-muted">{t('app.auth.mergeCodeHint')}</p>
        <input
          className="orv-input orv-code-input"
          inputMode="numeric"
          autoComplete="one-time-code"
          pattern="[0-9]*"
          maxLength={8}
          dir="ltr"
          value={code}
          aria-label={t('app.auth.mergeCodeTitle')}
          onChange={(e) => setCode(e.target.value.replace(/[^0-9]/g, ''))}
          autoFocus
        />
        <button type="submit" className="orv-btn orv-btn-primary orv-email-submit" disabled={busy || code.trim() === ''}>
          {busy ? '…' : t('app.auth.confirmCode')}
        </button>
      </form>
    );
  }

  return (
    <div className="orv-email">
      <button
        type="button"
        className={'orv-email-toggle' + (open ? ' is-open' : '')}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        data-email-toggle
      >
        <MailIcon />
        <span>{t('app.auth.emailToggle')}</span>
      </button>
      {open && (
        <form className="orv-email-form" onSubmit={submit} noValidate>
          {p.mode === 'login' && (
            <div className="orv-tabs" role="tablist">
              {(['login', 'register'] as const).map((k) => (
                <button
                  key={k}
                  type="button"
                  role="tab"
                  aria-selected={tab === k}
                  className={'orv-tab' + (tab === k ? ' is-on' : '')}
                  onClick={() => {
                    setTab(k);
                    p.setError(null);
                    setForgotSent(false);
                  }}
                  data-tab={k}
                >
                  {t(k === 'login' ? 'app.auth.tabLogin' : 'app.auth.tabRegister')}
                </button>
              ))}
            </div>
          )}
          {register && (
            <Field label={t('app.auth.firstName')}>
              <input className="orv-input" name="first_name" autoComplete="given-name" value={firstName} onChange={(e) => setFirstName(e.target.value)} />
            </Field>
          )}
          <Field label={t('app.auth.email')}>
            <input className="orv-input" name="email" type="email" autoComplete="email" dir="ltr" value={email} onChange={(e) => setEmail(e.target.value)} />
          </Field>
          <Field label={t('app.auth.password')}>
            <input
              className="orv-input"
              name="password"
              type="password"
              dir="ltr"
              autoComplete={register || p.mode === 'link' ? 'new-password' : 'current-password'}
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
          </Field>
          {register && (
            <Field label={t('app.auth.passwordRepeat')}>
              <input className="orv-input" name="repeat" type="password" dir="ltr" autoComplete="new-password" value={repeat} onChange={(e) => setRepeat(e.target.value)} />
            </Field>
          )}
          <button type="submit" className="orv-btn orv-btn-primary orv-email-submit" disabled={busy} data-email-submit>
            {busy ? '…' : t(p.mode === 'link' ? 'app.auth.submitLink' : register ? 'app.auth.submitRegister' : 'app.auth.submitLogin')}
          </button>
          {p.mode === 'login' && tab === 'login' && (
            <button type="button" className="orv-link-button orv-forgot" onClick={forgot} disabled={busy} data-forgot>
              {t('app.auth.forgotLink')}
            </button>
          )}
          {forgotSent && (
            <p className="orv-muted orv-forgot-sent" role="status" data-forgot-sent>
              {t('app.auth.forgotSentHint')}
            </p>
          )}
        </form>
      )}
    </div>
  );
}

function Field({ label, children }: { label: string; children: ReactNode }) {
  return (
    <label className="orv-field">
      <span>{label}</span>
      {children}
    </label>
  );
}

function MailIcon() {
  return (
    <svg width="20" height="20" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.8" aria-hidden>
      <rect x="3" y="5" width="18" height="14" rx="3" />
      <path d="M4 7l8 6 8-6" />
    </svg>
  );
}
