// The CSRF cookie sent back as a header on changing requests.
export function readCookie(name: string): string | null {
  try {
    for (const part of document.cookie.split(';')) {
      const [k, ...v] = part.trim().split('=');
      if (k === name) return decodeURIComponent(v.join('='));
    }
  } catch {
    // no cookies
  }
  return null;
}

export function newCsrfToken(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return [...bytes].map((b) => b.toString(16).padStart(2, '0')).join('');
}

export function csrfToken(): string {
  const existing = readCookie('csrf_token');
  if (existing) return existing;
  const token = newCsrfToken();
  try {
    document.cookie = `csrf_token=${token}; path=/; SameSite=Strict; Secure`;
  } catch {
    // a page without cookies still sends the header
  }
  return token;
}
