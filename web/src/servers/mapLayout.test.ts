import { describe, expect, it } from 'vitest';
import { frameAxis, leader, placeLabels, splitTwo, type FramePoint, type LabelLayout, type LabelPin, type Rect } from './mapLayout';

const pin = (id: string, x: number, y: number, w = 60, extra: Partial<LabelPin> = {}): LabelPin => ({ id, x, y, r: 4.5, label: { w, h: 15 }, ...extra });
const layout = (w: number, h: number, pins: LabelPin[], blocked: Rect[] = []): LabelLayout => ({ w, h, pad: 6, gap: 3, pins, blocked });
const meets = (a: Rect, b: Rect) => a.x < b.x + b.w - 1e-6 && b.x < a.x + a.w - 1e-6 && a.y < b.y + b.h - 1e-6 && b.y < a.y + a.h - 1e-6;
const dot = (p: LabelPin): Rect => ({ x: p.x - p.r, y: p.y - p.r, w: 2 * p.r, h: 2 * p.r });

/** What a user would call a fault: a label cut by the edge, over another label, a dot or the zoom buttons. */
function faults(l: LabelLayout, out: Map<string, Rect | null>): string[] {
  const found: string[] = [];
  const shown = l.pins.filter((p) => out.get(p.id));
  for (const p of shown) {
    const r = out.get(p.id)!;
    if (r.x < l.pad - 1e-6 || r.y < l.pad - 1e-6 || r.x + r.w > l.w - l.pad + 1e-6 || r.y + r.h > l.h - l.pad + 1e-6) found.push(`${p.id} cut by the edge`);
    for (const q of shown) if (q.id > p.id && meets(r, out.get(q.id)!)) found.push(`${p.id} over ${q.id}`);
    for (const q of l.pins) if (meets(r, dot(q))) found.push(`${p.id} over the dot of ${q.id}`);
    for (const b of l.blocked) if (meets(r, b)) found.push(`${p.id} under the zoom buttons`);
  }
  return found;
}

// A crowd that cannot all be labelled: a grid of pins 14 px apart.
const crowd = Array.from({ length: 25 }, (_, i) => pin('c' + i, 60 + (i % 5) * 14, 60 + Math.floor(i / 5) * 14, 50));
// Reproducible scatter over a small box, like a list of European servers on a narrow map.
let seed = 7;
const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
const scatter = Array.from({ length: 30 }, (_, i) => pin('s' + i, 10 + rand() * 190, 10 + rand() * 440, 30 + rand() * 60));

describe('placeLabels', () => {
  it.each<[string, LabelLayout, Record<string, 'above' | 'below' | 'right' | 'left' | 'shown' | 'hidden'>]>([
    ['a lone pin gets its label above, centred', layout(300, 200, [pin('a', 150, 100)]), { a: 'above' }],
    ['the user\'s own badge goes under its dot', layout(300, 200, [pin('you', 150, 100, 120, { below: true, keep: true })]), { you: 'below' }],
    ['a pin at the top edge is labelled under its dot', layout(300, 200, [pin('a', 150, 12)]), { a: 'below' }],
    ['a pin at the left edge keeps its label inside the box', layout(300, 200, [pin('a', 8, 100, 90)]), { a: 'shown' }],
    ['a pin at the right edge keeps its label inside the box', layout(300, 200, [pin('a', 296, 100, 90)]), { a: 'shown' }],
    [
      'a label where the badge is moves to another side',
      layout(300, 200, [pin('you', 150, 100, 180, { keep: true, below: true }), pin('a', 150, 140)]),
      { you: 'below', a: 'below' },
    ],
    [
      'the badge under the user\'s dot pushes a neighbour\'s label aside, not over it',
      layout(240, 300, [pin('cur', 100, 150, 60, { keep: true, r: 6 }), pin('you', 132, 150, 190, { keep: true, below: true }), pin('b', 60, 190, 55)]),
      { cur: 'above', you: 'below', b: 'below' },
    ],
    [
      'two pins side by side: the second label goes elsewhere',
      layout(300, 200, [pin('a', 140, 100), pin('b', 160, 100)]),
      { a: 'above', b: 'below' },
    ],
    ['a label that has no free place is not drawn', layout(200, 100, [pin('a', 100, 50, 150), pin('b', 110, 50, 150), pin('c', 90, 50, 150)]), { a: 'above', b: 'below', c: 'hidden' }],
    [
      'a wide badge slides along to clear the dots over and under its middle',
      layout(300, 200, [pin('you', 150, 100, 120, { keep: true, below: true }), pin('x', 110, 115, 60, { label: null }), pin('y', 110, 85, 60, { label: null })]),
      { you: 'shown' },
    ],
    ['the zoom buttons are kept clear', layout(300, 200, [pin('a', 240, 175)], [{ x: 250, y: 140, w: 44, h: 54 }]), { a: 'left' }],
    ['a crowd: no label over another, each kept clear of every dot', layout(300, 300, crowd), {}],
    ['a scatter on a narrow map', layout(210, 460, scatter), {}],
  ])('%s', (_, l, want) => {
    const out = placeLabels(l);
    expect(faults(l, out)).toEqual([]);
    for (const [id, where] of Object.entries(want)) {
      const p = l.pins.find((q) => q.id === id)!;
      const r = out.get(id) ?? null;
      if (where === 'hidden') {
        expect(r, id).toBeNull();
        continue;
      }
      expect(r, id).not.toBeNull();
      const cx = r!.x + r!.w / 2;
      const cy = r!.y + r!.h / 2;
      if (where === 'above') expect([r!.y + r!.h <= p.y - p.r, Math.abs(cx - p.x) < 1], id).toEqual([true, true]);
      if (where === 'below') expect(r!.y >= p.y + p.r, id).toBe(true);
      if (where === 'right') expect(r!.x >= p.x + p.r && Math.abs(cy - p.y) < 1, id).toBe(true);
      if (where === 'left') expect(r!.x + r!.w <= p.x - p.r && Math.abs(cy - p.y) < 1, id).toBe(true);
    }
  });

  it('the current pin and the badge are drawn even in a crowd, and the others keep clear of them', () => {
    const l = layout(300, 300, [pin('cur', 95, 95, 70, { keep: true, r: 6 }), pin('you', 109, 95, 160, { keep: true, below: true }), ...crowd]);
    const out = placeLabels(l);
    expect(out.get('cur')).toBeTruthy();
    expect(out.get('you')).toBeTruthy();
    expect(faults(l, out).filter((f) => !f.startsWith('cur ') && !f.startsWith('you '))).toEqual([]);
    expect(meets(out.get('cur')!, out.get('you')!)).toBe(false);
  });

  it('a pin without a label is drawn alone and still kept clear of', () => {
    const l = layout(300, 200, [pin('a', 150, 100, 60, { label: null }), pin('b', 150, 120)]);
    const out = placeLabels(l);
    expect(out.get('a')).toBeNull();
    expect(faults(l, out)).toEqual([]);
    expect(out.get('b')!.y).toBeGreaterThanOrEqual(120);
  });

  it('a kept badge in a crowd stands a little off its dot rather than cover one', () => {
    const row = [0, 1, 2, 3, 4, 5].map((i) => pin('r' + i, 40 + i * 30, 80, 40, { label: null }));
    const l = layout(260, 200, [pin('you', 130, 100, 150, { keep: true, below: true, r: 5 }), ...row, ...row.map((p) => ({ ...p, id: p.id + 'b', y: 120 }))]);
    const out = placeLabels(l);
    const you = out.get('you')!;
    expect(you).toBeTruthy();
    expect(faults(l, out)).toEqual([]);
    // It stands off, joined to its dot by a line.
    expect(you.lead).not.toBeNull();
  });

  it('a kept label with no free place overlaps as little as it can and stays inside', () => {
    const l = layout(120, 60, [pin('x', 30, 30, 40, { label: null }), pin('y', 90, 30, 40, { label: null }), pin('cur', 60, 30, 100, { keep: true })]);
    const r = placeLabels(l).get('cur')!;
    expect(r).not.toBeNull();
    expect(r.x >= 6 && r.x + r.w <= 114 && r.y >= 6 && r.y + r.h <= 54).toBe(true);
  });
});

// The map's 1000 units across a box that shows 365 of them (a map at 960x640), pins of a
// list of European servers: Amsterdam, Frankfurt, Helsinki, Istanbul, Moscow, the user.
const pts = (list: [number, boolean?][], room = 19): FramePoint[] => list.map(([at, must]) => ({ at, dot: 10, room, must: must ?? false }));
const europe = pts([[268], [297], [423], [454], [520], [552, true]]);

describe('frameAxis', () => {
  it.each<[string, number, number, FramePoint[], (o: number, size: number) => boolean]>([
    ['a box that shows the whole axis starts at 0', 800, 900, pts([[10], [790]]), (o) => o === 0],
    ['with no pins the middle of the map is shown', 1000, 400, [], (o) => o === 300],
    ['pins that fit the middle leave the middle alone', 1000, 678, europe, (o) => o === 161],
    ['at 960 every pin of the list is shown, none cut', 1000, 365, europe, (o, s) => o <= 268 - 19 && o + s >= 552 + 19],
    [
      'the current pin at the far west is shown with the user\'s own',
      1000,
      365,
      pts([[230, true], [552, true], [700], [820]]),
      (o, s) => o <= 230 - 19 && o + s >= 552 + 19,
    ],
    ['the current pin comes first when it cannot share the box with the user\'s own', 1000, 300, pts([[100, true], [900, true]]), (o, s) => o <= 100 - 19 && o + s >= 100 + 19],
    [
      'a dot is not cut in half to give a neighbour its room',
      1000,
      677.5,
      [{ at: 822, dot: 8, room: 36, must: true }, { at: 688, dot: 8, room: 30, must: true }, ...pts([[182.6], [202.3], [231.8]], 16)],
      (o) => Math.abs(182.6 - o) >= 8,
    ],
    ['a pin beyond the map is not chased', 1000, 365, pts([[1029], [-40], [520]]), (o, s) => o <= 520 - 19 && o + s >= 520 + 19],
    ['a pin on the map\'s own edge is shown', 1000, 365, pts([[4, true]]), (o) => o === 0],
    ['a label wider than the box is centred on its pin', 1000, 100, pts([[500, true]], 80), (o) => o === 450],
    [
      'no pin is cut in half by the window\'s edge',
      1000,
      200,
      pts([[300], [350], [395], [440], [470]]),
      (o, s) => [300, 350, 395, 440, 470].every((at) => Math.abs(at - o) >= 10 && Math.abs(at - o - s) >= 10),
    ],
  ])('%s', (_, length, size, points, ok) => {
    const o = frameAxis(length, size, points);
    expect(o).toBeGreaterThanOrEqual(0);
    expect(o).toBeLessThanOrEqual(Math.max(0, length - size));
    expect(ok(o, size), `start ${o}`).toBe(true);
  });
});

describe('splitTwo', () => {
  it.each([
    ['Вы здесь, и сайты это видят', ['Вы здесь,', 'и сайты это видят']],
    ['You are here, and sites can see it', ['You are here,', 'and sites can see it']],
    ['Sie sind hier und Websites sehen das', ['Sie sind hier und', 'Websites sehen das']],
    ['Ah, you are here and sites can see it', ['Ah, you are here', 'and sites can see it']],
    ['أنت هنا، والمواقع ترى ذلك', ['أنت هنا،', 'والمواقع ترى ذلك']],
    ['あなたはここにいて、サイトからも見えています', ['あなたはここにいて、', 'サイトからも見えています']],
    ['Unbreakable', ['Unbre', 'akable']],
    ['ab', ['a', 'b']],
  ])('%s', (text, want) => {
    expect(splitTwo(text)).toEqual(want);
  });
});

describe('leader', () => {
  it.each([
    ['a label beside its dot needs no line', { x: 50, y: 50, r: 5 }, { x: 30, y: 58, w: 40, h: 15 }, null],
    ['a label below, off its dot, is reached at its top edge', { x: 50, y: 50, r: 5 }, { x: 30, y: 80, w: 40, h: 15 }, { x: 50, y: 80 }],
    ['a label off to the upper left is reached at its corner', { x: 50, y: 50, r: 5 }, { x: 0, y: 0, w: 30, h: 15 }, { x: 30, y: 15 }],
  ])('%s', (_, dot, label, want) => {
    expect(leader(dot, label, 4)).toEqual(want);
  });
});
