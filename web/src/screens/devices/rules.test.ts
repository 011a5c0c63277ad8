import { describe, expect, it } from 'vitest';
import { daysSinceSeen, deviceKind, deviceName, ordered, renameValue } from './rules';

describe('devices', () => {
  it.each([
    [{ hwid: 'abcdef0123', platform: 'iOS', device_model: 'iPad Pro' }, 'tablet', 'iPad Pro'],
    [{ hwid: 'abcdef0123', platform: 'Android', device_model: ' ' }, 'phone', 'Android'],
    [{ hwid: 'abcdef0123', platform: 'macOS', device_model: null, local_name: ' Work ' }, 'laptop', 'Work'],
    [{ hwid: 'abcdef0123', platform: null, device_model: null }, 'computer', 'abcdef01'],
    [{ hwid: 'x', platform: 'Windows', device_model: 'Galaxy Book' }, 'laptop', 'Galaxy Book'],
    // Android tablets are tablets, not phones.
    [{ hwid: 'x', platform: 'Android', device_model: 'Galaxy Tab S9' }, 'tablet', 'Galaxy Tab S9'],
    [{ hwid: 'x', platform: 'Android', device_model: 'Lenovo Tab P11' }, 'tablet', 'Lenovo Tab P11'],
    [{ hwid: 'x', platform: 'Android', device_model: 'Xiaomi Pad 6' }, 'tablet', 'Xiaomi Pad 6'],
    [{ hwid: 'x', platform: 'Android', device_model: 'HUAWEI MatePad 11' }, 'tablet', 'HUAWEI MatePad 11'],
    [{ hwid: 'x', platform: 'Android tablet', device_model: 'SM-X710' }, 'tablet', 'SM-X710'],
    [{ hwid: 'x', platform: 'iPadOS', device_model: null }, 'tablet', 'iPadOS'],
    [{ hwid: 'x', platform: 'Android', device_model: 'Galaxy S24' }, 'phone', 'Galaxy S24'],
    [{ hwid: 'x', platform: 'Android', device_model: 'Pixel 8 Tablet' }, 'tablet', 'Pixel 8 Tablet'],
    [{ hwid: 'x', platform: 'iOS', device_model: 'iPhone 15' }, 'phone', 'iPhone 15'],
    // Words that only contain "tab" or "pad" are not tablets.
    [{ hwid: 'x', platform: 'Linux', device_model: 'ThinkPad X1' }, 'computer', 'ThinkPad X1'],
    [{ hwid: 'x', platform: 'Windows', device_model: 'Stable Desktop' }, 'computer', 'Stable Desktop'],
    [{ hwid: 'x', platform: 'Linux', device_model: 'Laptop' }, 'laptop', 'Laptop'],
  ])('%j is a %s named %s', (d, kind, name) => {
    expect(deviceKind(d)).toBe(kind);
    expect(deviceName(d)).toBe(name);
  });
  it('counts whole days since last seen, else since added', () => {
    const now = Date.parse('2026-12-16T12:00:00Z');
    expect(daysSinceSeen({ hwid: 'a', last_seen_at: '2026-12-02T13:00:00Z' }, now)).toBe(13);
    expect(daysSinceSeen({ hwid: 'a', created_at: '2026-12-01T12:00:00Z' }, now)).toBe(15);
  });
  it('lists this computer first', () => {
    expect(ordered([{ hwid: 'a' }, { hwid: 'b' }], 'b').map((d) => d.hwid)).toEqual(['b', 'a']);
  });
  it.each([
    ['   ', 'Phone', null],
    ['', null, undefined],
    [' Phone ', 'Phone', undefined],
    ['Tab', 'Phone', 'Tab'],
  ] as const)('renaming to %j from %j sends %j', (text, cur, want) => expect(renameValue(text, cur)).toBe(want));
});
