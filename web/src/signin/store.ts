// Which sign-in surface is open: the link sheet, the sign-in sheet, or the merge screen.
import { create } from 'zustand';

interface SignInSheetState {
  linkOpen: boolean;
  signInOpen: boolean;
  mergeToken: string | null;
  openLink(): void;
  openSignIn(): void;
  close(): void;
  startMerge(token: string): void;
  finishMerge(): void;
}

export const useSignInSheetStore = create<SignInSheetState>((set) => ({
  linkOpen: false,
  signInOpen: false,
  mergeToken: null,
  openLink: () => set({ linkOpen: true, signInOpen: false }),
  openSignIn: () => set({ signInOpen: true, linkOpen: false }),
  close: () => set({ linkOpen: false, signInOpen: false }),
  startMerge: (token) => set({ mergeToken: token, linkOpen: false, signInOpen: false }),
  finishMerge: () => set({ mergeToken: null }),
}));
