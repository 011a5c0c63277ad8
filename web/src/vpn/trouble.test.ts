import { describe, expect, it } from 'vitest';
import { deriveTrouble, listFailure, type TroubleInput } from './trouble';

describe('why a server list failed', () => {
  it.each<[string, string | null, string]>([
    ['The Orvantide VPN service is not running', 'service_unavailable', 'service'],
    ['anything at all', 'service_unavailable', 'service'],
    ['The Orvantide VPN service is not running', null, 'service'],
    ['Подписка вернула HTTP 404', 'failed', 'refused'],
    ['Подписка вернула HTTP 403', null, 'refused'],
    ['Подписка вернула HTTP 401', null, 'refused'],
    ['Подписка вернула HTTP 502', null, 'server'],
    ['Подписка вернула HTTP 429', null, 'server'],
    ['Подписка вернула HTTP 408', null, 'server'],
    ['Подписка вернула HTTP 302', null, 'other'],
    ['Failed to connect: connection refused', null, 'server'],
    ['Connection timed out', null, 'network'],
    ['DNS: unable to resolve host', null, 'network'],
    ['DNS: connection timed out', null, 'network'],
    ['Network is unreachable', null, 'network'],
    ['Network error: connection reset', null, 'network'],
    ['Network error: secure connection failed', null, 'network'],
    ['Failed to connect', null, 'network'],
    ['Network error', null, 'network'],
    ['пустой список серверов', null, 'other'],
    ['', null, 'other'],
  ])('%s (%s) is %s', (text, code, want) => expect(listFailure(text, code)).toBe(want));
});

describe('the trouble the VPN page explains', () => {
  const base: TroubleInput = {
    busy: false,
    link: 'https://sub.example/s/1',
    subscription: { is_active: true },
    subscriptionLoaded: true,
    accountFailed: false,
    listError: null,
    listErrorCode: null,
    servers: 3,
    rescuing: false,
  };
  it.each<[string, Partial<TroubleInput>, string | null]>([
    ['all well', {}, null],
    ['the account cannot be reached', { link: null, subscription: undefined, subscriptionLoaded: false, accountFailed: true }, 'panelDown'],
    ['the account has not answered yet', { link: null, subscription: undefined, subscriptionLoaded: false }, null],
    ['no subscription in the answer', { subscription: null }, 'noPlan'],
    ['a lapsed plan', { subscription: { is_active: false } }, 'planEnded'],
    ['a lapsed plan, no link', { link: null, subscription: { is_active: false } }, 'planEnded'],
    ['a lapsed plan while the tunnel is still up', { busy: true, subscription: { is_active: false } }, null],
    ['the engine is absent', { servers: 0, listError: 'The Orvantide VPN service is not running', listErrorCode: 'service_unavailable' }, 'serviceDown'],
    ['the engine is absent during a rescue', { servers: 0, listError: 'x', listErrorCode: 'service_unavailable', rescuing: true }, 'serviceDown'],
    ['the list failed', { servers: 0, listError: 'Подписка вернула HTTP 404' }, 'serversFailed'],
    ['the list failed during a rescue', { servers: 0, listError: 'Connection timed out', rescuing: true }, null],
    ['the list failed but a cached list shows', { servers: 4, listError: 'Connection timed out' }, null],
  ])('%s', (_, change, want) => expect(deriveTrouble({ ...base, ...change })).toBe(want));
});
