// The root of the page: signs the device in and shows the desktop frame, or the screen
// that explains why it cannot.
import { useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { useOnline } from '../api/reachability';
import { getRefreshToken, tokenRefresher } from '../api/tokens';
import { OfflineScreen } from '../screens/offline/OfflineScreen';
import { MergeScreen } from '../signin/MergeScreen';
import { SignInSheet } from '../signin/SignInSheet';
import { useSignInSheetStore } from '../signin/store';
import { Spinner } from '../ui/Spinner';
import { useAuthStore } from './authStore';
import { deviceSignIn } from './deviceSignIn';
import { afterDeviceSignIn, gateScreen, shouldDropOptimistic, shouldStartDeviceSignIn, type GateState } from './gate';

const CONFIRMING_QUERIES = new Set(['subscription', 'connection-link', 'balance']);

export function SignInGate({ children }: { children: ReactNode }) {
  const client = useQueryClient();
  const { isLoading, isAuthenticated, initialize, confirmStoredSession } = useAuthStore();
  const online = useOnline();
  const [state, setState] = useState<GateState>('idle');
  const [optimistic, setOptimistic] = useState(() => getRefreshToken() !== null && useAuthStore.getState().user !== null);
  const running = useRef(false);

  useEffect(() => {
    void initialize();
  }, [initialize]);

  const start = useCallback(async () => {
    if (running.current) return;
    running.current = true;
    try {
      if (!navigator.onLine) {
        setState('offline');
        return;
      }
      setState('starting');
      let result: Awaited<ReturnType<typeof deviceSignIn>> | Error;
      try {
        result = await deviceSignIn();
      } catch (e) {
        result = e instanceof Error ? e : new Error(String(e));
      }
      setState(afterDeviceSignIn(result));
    } finally {
      running.current = false;
    }
  }, []);

  const sheet = useSignInSheetStore();
  const inputs = { state, optimistic, isLoading, isAuthenticated, mergeToken: sheet.mergeToken };

  // Reaching "linked" shows the full-screen sheet; an open overlay would only double it.
  useEffect(() => {
    if (state === 'linked') useSignInSheetStore.getState().close();
  }, [state]);

  useEffect(() => {
    if (shouldStartDeviceSignIn(inputs)) void start();
  });

  useEffect(() => {
    if (shouldDropOptimistic({ ...inputs, online, refreshTransportFailure: tokenRefresher.transportFailure })) {
      setOptimistic(false);
    }
  });

  // Coming back online: an offline gate tries again by itself.
  const wasOnline = useRef(online);
  useEffect(() => {
    if (online && !wasOnline.current && state === 'offline') setState('idle');
    wasOnline.current = online;
  }, [online, state]);

  // An optimistic start is confirmed by the first account answer that arrives.
  useEffect(() => {
    if (!optimistic) return;
    return client.getQueryCache().subscribe((ev) => {
      if (useAuthStore.getState().isAuthenticated) return;
      const q = ev.query;
      if (ev.type === 'updated' && q.state.status === 'success' && CONFIRMING_QUERIES.has(String(q.queryKey[0]))) {
        confirmStoredSession();
      }
    });
  }, [optimistic, client, confirmStoredSession]);

  // Signed in from the refused screen's sheet: the frame takes over, without the sheet on top.
  useEffect(() => {
    if (isAuthenticated && state === 'needs-login') {
      useSignInSheetStore.getState().close();
      setState('idle');
    }
  }, [isAuthenticated, state]);

  const screen = gateScreen(inputs);
  const retry = () => {
    setState('idle');
  };
  switch (screen) {
    case 'merge':
      return <MergeScreen token={sheet.mergeToken!} onDone={sheet.finishMerge} onCancel={sheet.finishMerge} />;
    case 'shell':
      return (
        <>
          {children}
          {sheet.linkOpen && <SignInSheet key="link" mode="link" onClose={sheet.close} />}
          {sheet.signInOpen && <SignInSheet key="login" mode="login" onClose={sheet.close} />}
        </>
      );
    case 'linked':
      return <SignInSheet mode="login" />;
    case 'refused':
      return (
        <>
          <OfflineScreen refused online={online} onRetry={retry} onSignIn={sheet.openSignIn} />
          {sheet.signInOpen && <SignInSheet key="login" mode="login" onClose={sheet.close} />}
        </>
      );
    case 'offline':
      return <OfflineScreen refused={false} online={online} onRetry={retry} />;
    default:
      return <Spinner full />;
  }
}
