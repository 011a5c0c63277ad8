// The script API object the desktop program places in its own pages.
export interface OrvScriptApi {
  core: { invoke(cmd: string, args?: unknown): Promise<unknown> };
  event: {
    listen(event: string, callback: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
  };
  window: {
    minimize(): Promise<unknown>;
    toggleMaximize(): Promise<unknown>;
    close(): Promise<unknown>;
    startDragging(): Promise<unknown>;
    [name: string]: () => Promise<unknown>;
  };
}

declare global {
  interface Window {
    __ORV__?: OrvScriptApi;
  }
}
