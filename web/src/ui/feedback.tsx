// Toasts and the frame's confirm dialog, shared by the account pages.
import { useEffect, type ReactNode } from 'react';
import { createRoot } from 'react-dom/client';
import { create } from 'zustand';
import { registerBackHandler } from '../platform/back';

interface ToastState {
  text: string | null;
  tone: 'ok' | 'error';
  seq: number;
  show(text: string, tone?: 'ok' | 'error'): void;
}

export const useToast = create<ToastState>((set, get) => ({
  text: null,
  tone: 'ok',
  seq: 0,
  show(text, tone = 'ok') {
    const seq = get().seq + 1;
    set({ text, tone, seq });
    setTimeout(() => {
      if (get().seq === seq) set({ text: null });
    }, 3500);
  },
}));

// Toasts outlive the page that raised them (a page may switch away right after), so they
// render in a root of their own.
let host: HTMLElement | null = null;
export const toast = (text: string, tone: 'ok' | 'error' = 'ok') => {
  if (!host) {
    host = document.createElement('div');
    document.body.appendChild(host);
    createRoot(host).render(<ToastHost />);
  }
  useToast.getState().show(text, tone);
};

export function ToastHost() {
  const { text, tone } = useToast();
  if (!text) return null;
  return (
    <div className={`orv-toast orv-toast-${tone}`} role="status" data-toast>
      {text}
    </div>
  );
}

export interface ConfirmProps {
  title: string;
  text?: ReactNode;
  confirmLabel: string;
  cancelLabel: string;
  danger?: boolean;
  busy?: boolean;
  onConfirm(): void;
  onCancel(): void;
  children?: ReactNode;
}

export function ConfirmDialog(p: ConfirmProps) {
  useEffect(() => registerBackHandler(() => (p.busy ? true : (p.onCancel(), true))), [p]);
  return (
    <div className="orv-dialog-backdrop" data-orv-backdrop onClick={() => !p.busy && p.onCancel()}>
      <div className="orv-dialog" role="dialog" aria-modal="true" onClick={(e) => e.stopPropagation()}>
        <h2>{p.title}</h2>
        {p.text && <p className="orv-muted">{p.text}</p>}
        {p.children}
        <div className="orv-dialog-actions">
          <button type="button" className="orv-btn" disabled={p.busy} onClick={p.onCancel}>
            {p.cancelLabel}
          </button>
          <button
            type="button"
            className={`orv-btn ${p.danger ? 'orv-btn-danger' : 'orv-btn-primary'}`}
            disabled={p.busy}
            onClick={p.onConfirm}
            data-confirm
          >
            {p.busy ? '…' : p.confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}

export function Bar({ value, warn }: { value: number; warn?: boolean }) {
  const v = Math.max(0, Math.min(1, value));
  return (
    <div className={`orv-bar${warn ? ' orv-bar-warn' : ''}`}>
      <div style={{ width: `${v * 100}%` }} />
    </div>
  );
}
