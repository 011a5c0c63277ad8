// Build settings of the front end. The account-service origin, the maker's domains and the
// built-in backup link can be set at build time through Vite's environment.
const env = import.meta.env;

export const PRODUCT_NAME = 'Orvantide VPN';
export const APP_VERSION = '0.1.2';

export const accountOrigin: string = (env.VITE_ACCOUNT_ORIGIN as string | undefined) ?? 'https://cabinet.orvantide.com';
export const apiBase = accountOrigin + '/api';
export const healthUrl = accountOrigin + '/health/unified';

/** The maker's domains: their hosts (and subdomains) go through the program's HTTP client. */
export const makerDomains: readonly string[] = (
  (env.VITE_MAKER_DOMAINS as string | undefined) ?? 'orvantide.com,orvantide.net,orvantide.org,orvantide.app,orvantide.io'
)
  .split(',')
  .map((d) => d.trim().toLowerCase())
  .filter((d) => d !== '');

export const builtinBackupLink: string = (env.VITE_BACKUP_LINK as string | undefined) ?? '';
