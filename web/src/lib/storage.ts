// Guarded browser storage: a storage that throws counts as empty and drops writes.
type Kind = 'local' | 'session';

function area(kind: Kind): Storage | null {
  try {
    return kind === 'local' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

export function getItem(kind: Kind, key: string): string | null {
  try {
    return area(kind)?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function setItem(kind: Kind, key: string, value: string): void {
  try {
    area(kind)?.setItem(key, value);
  } catch {
    // dropped
  }
}

export function removeItem(kind: Kind, key: string): void {
  try {
    area(kind)?.removeItem(key);
  } catch {
    // dropped
  }
}

export const local = {
  get: (k: string) => getItem('local', k),
  set: (k: string, v: string) => setItem('local', k, v),
  remove: (k: string) => removeItem('local', k),
};

export const session = {
  get: (k: string) => getItem('session', k),
  set: (k: string, v: string) => setItem('session', k, v),
  remove: (k: string) => removeItem('session', k),
};
