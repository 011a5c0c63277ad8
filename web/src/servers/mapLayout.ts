// Where the map's labels go and which part of the map a narrow box shows. Pure functions:
// the map component measures texts and the box, these decide.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A point to keep in view on one axis: its position, its dot's radius and the room it needs. */
export interface FramePoint {
  at: number;
  dot: number;
  room: number;
  /** Shown whatever else falls out (the current pin, the user's own pin). */
  must?: boolean;
}

/**
 * The start of a window of `size` on an axis of `length` (the visible part of the map when
 * the box is narrower than the map): the `must` points always (the first of them when they
 * cannot all fit), no dot cut by an edge, as many points as fit with their room, and as near
 * the middle of the map as that allows.
 */
export function frameAxis(length: number, size: number, points: FramePoint[]): number {
  if (size >= length) return 0;
  const max = length - size;
  const pts = points.filter((p) => p.at >= 0 && p.at <= length);
  const fit = (list: FramePoint[]): [number, number] | null => {
    let a = 0;
    let b = max;
    for (const p of list) {
      a = Math.max(a, Math.min(max, p.at + p.room - size));
      b = Math.min(b, Math.max(0, p.at - p.room));
    }
    return a <= b ? [a, b] : null;
  };
  const musts = pts.filter((p) => p.must);
  const first = musts[0];
  // A point whose room is wider than the window is centred in it.
  const centred = first ? Math.min(max, Math.max(0, first.at - size / 2)) : 0;
  const [lo, hi] = fit(musts) ?? (first && fit([first])) ?? (first ? [centred, centred] : [0, max]);
  const clamp = (o: number) => Math.min(hi, Math.max(lo, o));
  const middle = clamp(max / 2);
  // Edges just inside a point's room, or just clear of its dot on either side: where no
  // window cuts a dot, one of these does not either.
  const candidates = [middle, lo, hi];
  for (const p of pts)
    for (const o of [p.at - p.room, p.at + p.room - size, p.at + p.dot, p.at - p.dot, p.at + p.dot - size, p.at - p.dot - size]) candidates.push(clamp(o));
  // Room past the map's own edge cannot be shown, and is not asked for.
  const score = (o: number) => {
    let inside = 0;
    let cut = 0;
    for (const p of pts) {
      if (Math.max(0, p.at - p.room) >= o - 1e-6 && Math.min(length, p.at + p.room) <= o + size + 1e-6) inside++;
      if (Math.abs(p.at - o) < p.dot || Math.abs(p.at - (o + size)) < p.dot) cut++;
    }
    return [-cut, inside, -Math.abs(o - middle)];
  };
  let best = middle;
  let bestScore = score(middle);
  for (const o of candidates) {
    const sc = score(o);
    const i = sc.findIndex((v, k) => v !== bestScore[k]);
    if (i >= 0 && sc[i]! > bestScore[i]!) {
      best = o;
      bestScore = sc;
    }
  }
  return best;
}

/** A pin on the drawn map, in pixels of the map's box, with the size of its label. */
export interface LabelPin {
  id: string;
  x: number;
  y: number;
  /** The dot's radius. */
  r: number;
  /** The label's size; null draws the dot alone. */
  label: { w: number; h: number } | null;
  /** A second shape of the label (its text in two lines), tried where the first finds no room. */
  alt?: { w: number; h: number };
  /** Placed even where it must touch something (the current pin, the user's badge). */
  keep?: boolean;
  /** Under the dot first rather than above it. */
  below?: boolean;
}

export interface LabelLayout {
  /** The box's size in pixels. */
  w: number;
  h: number;
  /** Room kept free along the box's edges. */
  pad: number;
  /** Space between a dot and its label. */
  gap: number;
  /** Pins in the order they claim room: the first ones get the best places. */
  pins: LabelPin[];
  /** Parts of the box drawn over by something else (the zoom buttons). */
  blocked: Rect[];
}

const meets = (a: Rect, b: Rect) => a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
const overlapArea = (a: Rect, b: Rect) => Math.max(0, Math.min(a.x + a.w, b.x + b.w) - Math.max(a.x, b.x)) * Math.max(0, Math.min(a.y + a.h, b.y + b.h) - Math.max(a.y, b.y));
const dotBox = (p: LabelPin, margin: number): Rect => ({ x: p.x - p.r - margin, y: p.y - p.r - margin, w: 2 * (p.r + margin), h: 2 * (p.r + margin) });

/** Places around a dot, the preferred side first; each pushed back inside the box along its side. */
function candidates(p: LabelPin, size: { w: number; h: number }, l: LabelLayout): Rect[] {
  const { w, h } = size;
  const d = p.r + l.gap;
  const diag = p.r * 0.7 + l.gap;
  const above = { x: p.x - w / 2, y: p.y - d - h };
  const below = { x: p.x - w / 2, y: p.y + d };
  const first = p.below ? below : above;
  const second = p.below ? above : below;
  // Over or under the dot a label slides sideways to stay in the box, beside it up and down.
  const minX = l.pad;
  const maxX = Math.max(minX, l.w - l.pad - w);
  const minY = l.pad;
  const maxY = Math.max(minY, l.h - l.pad - h);
  const over = (c: { x: number; y: number }): Rect => ({ x: Math.min(Math.max(c.x, minX), maxX), y: c.y, w, h });
  const beside = (c: { x: number; y: number }): Rect => ({ x: c.x, y: Math.min(Math.max(c.y, minY), maxY), w, h });
  return [
    over(first),
    over(second),
    beside({ x: p.x + d, y: p.y - h / 2 }),
    beside({ x: p.x - d - w, y: p.y - h / 2 }),
    beside({ x: p.x + diag, y: p.y - diag - h }),
    beside({ x: p.x - diag - w, y: p.y - diag - h }),
    beside({ x: p.x + diag, y: p.y + diag }),
    beside({ x: p.x - diag - w, y: p.y + diag }),
    // Then over and under with the dot under a quarter or a tenth of the label.
    ...[0.25, 0.75, 0.1, 0.9].flatMap((f) => [first, second].map((c) => over({ x: p.x - w * f, y: c.y }))),
    // A label that must be drawn may stand off its dot (the map joins them with a line)
    // rather than cover another.
    ...(p.keep
      ? [0.5, 1, 1.5, 2, 3, 4].flatMap((step) =>
          [0.5, 0.25, 0.75, 0.1, 0.9].flatMap((f) => [first, second].map((c) => over({ x: p.x - w * f, y: c.y + (c === above ? -1 : 1) * step * h }))),
        )
      : []),
  ];
}

/** A label's place, whether it took its second shape, and where a line from its dot meets it when it stands off. */
export interface Spot extends Rect {
  alt: boolean;
  lead: { x: number; y: number } | null;
}

/**
 * The labels' places: each pin in order takes the first place around its dot that stays inside
 * the box and touches no placed label, no dot and nothing blocked, in its first shape, else in
 * its second; a label with no such place is not drawn, unless it is kept, which takes the
 * place it overlaps least.
 */
export function placeLabels(l: LabelLayout): Map<string, Spot | null> {
  const out = new Map<string, Spot | null>();
  const dots = l.pins.map((p) => ({ id: p.id, box: dotBox(p, 1) }));
  const placed: Rect[] = [];
  const within = (r: Rect) => r.x >= l.pad - 1e-6 && r.y >= l.pad - 1e-6 && r.x + r.w <= l.w - l.pad + 1e-6 && r.y + r.h <= l.h - l.pad + 1e-6;
  for (const p of l.pins) {
    if (!p.label) {
      out.set(p.id, null);
      continue;
    }
    const others = [...placed, ...l.blocked, ...dots.filter((d) => d.id !== p.id).map((d) => d.box)];
    const own = dotBox(p, 0);
    const options = [p.label, ...(p.alt ? [p.alt] : [])].flatMap((size, i) =>
      candidates(p, size, l)
        .filter((r) => !meets(r, own))
        .map((r) => ({ ...r, alt: i > 0, lead: null })),
    );
    let pick: Spot | null = options.find((r) => within(r) && !others.some((o) => meets(r, o))) ?? null;
    if (!pick && p.keep && options.length > 0) {
      const cost = (r: Rect) => others.reduce((s, o) => s + overlapArea(r, o), 0) + (within(r) ? 0 : 1e9);
      pick = options.reduce((a, b) => (cost(b) < cost(a) ? b : a));
    }
    if (pick) {
      const end = leader(p, pick, l.gap + 2);
      pick = { ...pick, lead: end };
      placed.push(pick);
      // Later labels keep clear of the line too.
      if (end) placed.push({ x: Math.min(p.x, end.x) - 1, y: Math.min(p.y, end.y) - 1, w: Math.abs(end.x - p.x) + 2, h: Math.abs(end.y - p.y) + 2 });
    }
    out.set(p.id, pick);
  }
  return out;
}

/** A text broken into two lines: after a comma near its middle, else at the space nearest it, else at the middle. */
export function splitTwo(text: string): [string, string] {
  const chars = Array.from(text);
  const mid = chars.length / 2;
  const nearest = (re: RegExp, within: number) => {
    let best = -1;
    chars.forEach((c, i) => {
      const off = Math.abs(i + 0.5 - mid);
      if (i > 0 && i < chars.length - 1 && re.test(c) && off <= within && (best < 0 || off < Math.abs(best + 0.5 - mid))) best = i;
    });
    return best;
  };
  const comma = nearest(/[,،、，;]/, chars.length / 4);
  if (comma >= 0) return [chars.slice(0, comma + 1).join(''), chars.slice(comma + 1).join('').trim()];
  const space = nearest(/\s/, chars.length);
  if (space >= 0) return [chars.slice(0, space).join('').trimEnd(), chars.slice(space + 1).join('').trimStart()];
  const cut = Math.max(1, Math.floor(mid));
  return [chars.slice(0, cut).join(''), chars.slice(cut).join('')];
}

/** Where a line from a dot reaches a label that stands off it, or null when the label is beside the dot. */
export function leader(dot: { x: number; y: number; r: number }, label: Rect, near: number): { x: number; y: number } | null {
  const x = Math.min(Math.max(dot.x, label.x), label.x + label.w);
  const y = Math.min(Math.max(dot.y, label.y), label.y + label.h);
  return Math.hypot(x - dot.x, y - dot.y) > dot.r + near ? { x, y } : null;
}
