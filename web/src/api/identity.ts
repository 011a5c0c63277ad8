// This computer's device identity, asked of the program once and held for the page's life.
import { callPlugin } from '../platform/plugins';

export interface DeviceIdentity {
  deviceId: string;
  secret: string;
  platform: string;
  appVersion: string;
}

let held: DeviceIdentity | null = null;
let pending: Promise<DeviceIdentity> | null = null;

export function getIdentity(): Promise<DeviceIdentity> {
  if (held) return Promise.resolve(held);
  if (!pending) {
    pending = (async () => {
      const r = (await callPlugin('DeviceIdentity', 'getIdentity', {})) as Partial<DeviceIdentity> | null;
      if (!r || typeof r.deviceId !== 'string' || typeof r.secret !== 'string') {
        throw new Error('device identity is not available');
      }
      held = {
        deviceId: r.deviceId,
        secret: r.secret,
        platform: typeof r.platform === 'string' ? r.platform : 'linux',
        appVersion: typeof r.appVersion === 'string' ? r.appVersion : '',
      };
      return held;
    })().finally(() => {
      pending = null;
    });
  }
  return pending;
}

export function currentDeviceId(): string | null {
  return held?.deviceId ?? null;
}
