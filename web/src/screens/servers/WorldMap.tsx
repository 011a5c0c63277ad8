// The dotted world map: land from Natural Earth (world-atlas), countries with servers
// marked, one pin per country with its label placed clear of the others, the user's pin from
// the time zone, zoom 1 to 8.
import { useEffect, useMemo, useRef, useState, type PointerEvent as RPointerEvent, type WheelEvent as RWheelEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { feature } from 'topojson-client';
import world from 'world-atlas/countries-110m.json';
import { frameAxis, placeLabels, splitTwo, type FramePoint, type LabelPin, type Rect } from '../../servers/mapLayout';
import { COUNTRIES, MAP_H, MAP_W, project, TIME_ZONES, type Place } from '../../servers/places';

type Ring = [number, number][];

function ringsOf(geom: { type: string; coordinates: unknown } | null): Ring[] {
  if (!geom) return [];
  if (geom.type === 'Polygon') return geom.coordinates as Ring[];
  if (geom.type === 'MultiPolygon') return (geom.coordinates as Ring[][]).flat();
  return [];
}

function pathOf(rings: Ring[]): string {
  let d = '';
  for (const ring of rings) {
    let prevLon: number | null = null;
    for (const [lon, lat] of ring) {
      const [x, y] = project(lon, lat);
      // A jump across the date line starts a new stroke instead of a line across the map.
      d += (prevLon === null || Math.abs(lon - prevLon) > 180 ? 'M' : 'L') + x.toFixed(1) + ' ' + y.toFixed(1);
      prevLon = lon;
    }
    d += 'Z';
  }
  return d;
}

const topo = world as unknown as { objects: { countries: unknown } };
const shapes = (feature(topo, topo.objects.countries) as unknown as { features: { id?: string; geometry: { type: string; coordinates: unknown } | null }[] }).features.map((f) => ({
  id: String(f.id ?? ''),
  d: pathOf(ringsOf(f.geometry)),
}));

let measureCtx: CanvasRenderingContext2D | null | undefined;
interface TextBox {
  w: number;
  ascent: number;
  descent: number;
}
const measured = new Map<string, TextBox>();
/** A text's size in pixels in the map's font, as the browser lays it out; a fair guess where no canvas is available. */
function measureText(text: string, fontPx: number, weight: number, family: string): TextBox {
  if (measureCtx === undefined) measureCtx = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null;
  if (!measureCtx) return { w: text.length * fontPx * 0.58, ascent: fontPx * 0.95, descent: fontPx * 0.25 };
  const font = `${weight} ${fontPx}px ${family}`;
  const key = font + '\n' + text;
  const known = measured.get(key);
  if (known) return known;
  measureCtx.font = font;
  const m = measureCtx.measureText(text);
  const box = {
    w: m.width,
    ascent: m.fontBoundingBoxAscent > 0 ? m.fontBoundingBoxAscent : fontPx * 0.95,
    descent: m.fontBoundingBoxDescent > 0 ? m.fontBoundingBoxDescent : fontPx * 0.25,
  };
  measured.set(key, box);
  return box;
}

interface YouShape {
  lines: string[];
  font: number;
  w: number;
  ascent: number;
  lineH: number;
}
/** The user's label in one line where it fits the map, and in two (smaller where even two do not). */
function youShapes(text: string, extra: number, room: number, family: string): YouShape[] {
  const one = measureText(text, YOU_FONT, 600, family);
  const shapes: YouShape[] = [];
  if (one.w + extra <= room) shapes.push({ lines: [text], font: YOU_FONT, w: one.w, ascent: one.ascent, lineH: one.ascent + one.descent });
  const lines = splitTwo(text);
  const widest = Math.max(...lines.map((l) => measureText(l, YOU_FONT, 600, family).w));
  const font = widest + extra <= room ? YOU_FONT : Math.max(9, (YOU_FONT * (room - extra)) / widest);
  const b = measureText(lines[0], font, 600, family);
  shapes.push({ lines, font, w: (widest * font) / YOU_FONT, ascent: b.ascent, lineH: b.ascent + b.descent });
  return shapes;
}

/** The zoom and the top-left corner of the visible part of the map, in map units. */
interface View {
  k: number;
  x: number;
  y: number;
}

const PIN_FONT = 12;
const YOU_FONT = 13;
const PAD = 6;
const GAP = 3;
const BADGE_H = 22;
const BADGE_X = 10;
// Not a country code, so it never meets a pin's id.
const YOU_ID = ' you';

export interface MapProps {
  places: Place[];
  currentCountry: string | null;
  up: boolean;
  exposed: boolean;
  onPickCountry: (country: string) => void;
}

export default function WorldMap({ places, currentCountry, up, exposed, onPickCountry }: MapProps) {
  const { t, i18n } = useTranslation();
  // null: the whole map, framed to the pins; a zoom or a pan keeps its own view.
  const [view, setView] = useState<View | null>(null);
  const svg = useRef<SVGSVGElement | null>(null);
  const zoomBar = useRef<HTMLDivElement | null>(null);
  const drag = useRef<{ px: number; py: number; v: View; moved: boolean } | null>(null);
  const dragged = useRef(false);
  // The drawn size: labels and pins keep their size in pixels whatever the map's scale.
  const [box, setBox] = useState<{ w: number; h: number }>({ w: MAP_W, h: MAP_H });
  const [blocked, setBlocked] = useState<Rect[]>([]);
  const [family, setFamily] = useState('sans-serif');
  const [, setFontsReady] = useState(0);
  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) setBox({ w: r.width, h: r.height });
      const z = zoomBar.current?.getBoundingClientRect();
      setBlocked(z && z.width > 0 ? [{ x: z.left - r.left - 4, y: z.top - r.top - 4, w: z.width + 8, h: z.height + 8 }] : []);
    };
    measure();
    setFamily(getComputedStyle(el).fontFamily || 'sans-serif');
    // Texts are measured again once the map's font has arrived.
    void document.fonts?.ready.then(() => {
      measured.clear();
      setFontsReady((n) => n + 1);
    });
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [i18n.language]);

  const marked = useMemo(() => new Set(places.map((p) => (p.country ? COUNTRIES[p.country]?.num : undefined)).filter(Boolean)), [places]);
  const currentNum = up && currentCountry ? COUNTRIES[currentCountry]?.num : undefined;
  const k = view?.k ?? 1;

  const pins = useMemo(() => {
    const seen = new Map<string, Place>();
    for (const p of places) if (p.country && p.geo && !seen.has(p.country)) seen.set(p.country, p);
    const list = [...seen.entries()].map(([country, p]) => {
      const [x, y] = project(p.geo!.lon, p.geo!.lat);
      const info = COUNTRIES[country];
      const label = info ? (i18n.language.startsWith('ru') ? info.ru : info.en) : (p.sub ?? p.title);
      return { country, x, y, label, current: up && country === currentCountry, showLabel: false };
    });
    list.sort((a, b) => Number(b.current) - Number(a.current));
    const placed: typeof list = [];
    for (const pin of list) {
      const ok = placed.every((o) => Math.hypot(o.x - pin.x, o.y - pin.y) >= (o.current || pin.current ? 70 : 46) / k);
      if (ok) {
        pin.showLabel = true;
        placed.push(pin);
      }
    }
    return list;
  }, [places, currentCountry, up, k, i18n.language]);

  const you = useMemo(() => {
    let zone = '';
    try {
      zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
    } catch {
      zone = '';
    }
    const at = TIME_ZONES[zone];
    if (!at) return null;
    let [x, y] = project(at[0], at[1]);
    const near = pins.find((p) => Math.hypot(p.x - x, p.y - y) < 30 / k);
    if (near) x = near.x + 32 / k;
    return { x, y };
  }, [pins, k]);

  const youText = you ? t(exposed ? 'app.desktop.map.youExposed' : 'app.desktop.map.you') : '';
  const youShape = you ? youShapes(youText, exposed ? 2 * BADGE_X : 0, box.w - 2 * PAD, family) : [];
  const sizeOf = (y: YouShape) => ({ w: y.w + (exposed ? 2 * BADGE_X : 0), h: (exposed ? BADGE_H - y.lineH : 0) + y.lines.length * y.lineH });
  const youSize = youShape[0] ? sizeOf(youShape[0]) : null;
  const youAlt = youShape[1] ? sizeOf(youShape[1]) : undefined;
  const pinBoxes = new Map(pins.map((p) => [p.country, measureText(p.label, PIN_FONT, 500, family)]));

  // The map covers the box ("slice"): at zoom 1 one axis shows the whole map, the other the
  // part that holds the pins, the current one and the user's own first.
  const fit = Math.max(box.w / MAP_W, box.h / MAP_H);
  const whole = { w: box.w / fit, h: box.h / fit };
  const cur = pins.find((p) => p.current);
  const labelSize = (p: (typeof pins)[number]) => {
    const b = pinBoxes.get(p.country)!;
    return { w: b.w, h: b.ascent + b.descent };
  };
  const frame = (axis: 'x' | 'y'): number => {
    const unit = 1 / fit;
    // A dot and the edge's padding; the current pin and the user's own keep room above or
    // below for their labels too. Across, a label slides to stay in the box, so the dot is enough.
    const room = (size: { w: number; h: number } | null) => (Math.max(6, size && axis === 'y' ? size.h + GAP + 6 : 0) + PAD) * unit;
    const points: FramePoint[] = pins.map((p) => ({ at: p[axis], dot: 6 * unit, room: room(p.current ? labelSize(p) : null), must: p.current }));
    if (you) points.push({ at: you[axis], dot: 6 * unit, room: room(youSize), must: true });
    return frameAxis(axis === 'x' ? MAP_W : MAP_H, axis === 'x' ? whole.w : whole.h, points);
  };
  const home: View = { k: 1, x: frame('x'), y: frame('y') };
  const clampView = (v: View): View => {
    const kk = Math.min(8, Math.max(1, v.k));
    const w = whole.w / kk;
    const h = whole.h / kk;
    return { k: kk, x: Math.min(MAP_W - w, Math.max(0, v.x)), y: Math.min(MAP_H - h, Math.max(0, v.y)) };
  };
  const win = clampView(view ?? home);
  const ww = whole.w / win.k;
  const wh = whole.h / win.k;
  /** One pixel in map units. */
  const px = 1 / (fit * win.k);

  const toMap = (clientX: number, clientY: number) => {
    const r = svg.current!.getBoundingClientRect();
    return { x: win.x + (clientX - r.left) * px, y: win.y + (clientY - r.top) * px };
  };
  const zoomAt = (factor: number, cx: number, cy: number) =>
    setView((v0) => {
      const v = clampView(v0 ?? home);
      const kk = Math.min(8, Math.max(1, v.k * factor));
      // Zoomed all the way out is the whole map again.
      if (kk <= 1 && factor < 1) return null;
      const f = v.k / kk;
      return clampView({ k: kk, x: cx - (cx - v.x) * f, y: cy - (cy - v.y) * f });
    });
  const zoomCenter = (factor: number) => zoomAt(factor, win.x + ww / 2, win.y + wh / 2);

  const onWheel = (e: RWheelEvent) => {
    const m = toMap(e.clientX, e.clientY);
    zoomAt(Math.exp(-e.deltaY * (e.ctrlKey ? 0.01 : 0.0025)), m.x, m.y);
  };
  const onDown = (e: RPointerEvent) => {
    drag.current = { px: e.clientX, py: e.clientY, v: win, moved: false };
    dragged.current = false;
  };
  const onMove = (e: RPointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const dx = e.clientX - d.px;
    const dy = e.clientY - d.py;
    if (!d.moved && Math.hypot(dx, dy) < 4) return;
    d.moved = true;
    dragged.current = true;
    const step = 1 / (fit * d.v.k);
    setView(clampView({ k: d.v.k, x: d.v.x - dx * step, y: d.v.y - dy * step }));
  };
  const onUp = () => {
    drag.current = null;
  };

  const s = 1 / win.k;
  // Labels are laid out in pixels of the box: the current pin first, then the user's own,
  // then the others in the list's order.
  const toBox = (x: number, y: number) => ({ x: (x - win.x) / px, y: (y - win.y) / px });
  const centreIn = (x: number, y: number) => x >= win.x && x <= win.x + ww && y >= win.y && y <= win.y + wh;
  // A dot whose centre is in view is drawn whole, moved in from the edge by at most its
  // radius; one whose centre is not is hidden, so no half dot shows at the edge.
  const drawnAt = (x: number, y: number, r: number) =>
    centreIn(x, y) ? { x: Math.min(Math.max(x, win.x + r * px), win.x + ww - r * px), y: Math.min(Math.max(y, win.y + r * px), win.y + wh - r * px) } : null;
  const dotR = (current: boolean) => (current ? 6 : 4.5);
  const drawn = new Map(pins.map((p) => [p.country, drawnAt(p.x, p.y, dotR(p.current))]));
  const youAt = you ? drawnAt(you.x, you.y, 5) : null;
  const visible = pins.filter((p) => drawn.get(p.country));
  const asPin = (p: (typeof pins)[number]): LabelPin => {
    const at = drawn.get(p.country)!;
    return { id: p.country, ...toBox(at.x, at.y), r: dotR(p.current), label: p.showLabel ? labelSize(p) : null, keep: p.current };
  };
  const youPin: LabelPin | null =
    youAt && youSize ? { id: YOU_ID, ...toBox(youAt.x, youAt.y), r: 5, label: youSize, ...(youAlt ? { alt: youAlt } : {}), keep: true, below: true } : null;
  const layoutPins = [...visible.filter((p) => p.current).map(asPin), ...(youPin ? [youPin] : []), ...visible.filter((p) => !p.current).map(asPin)];
  const spots = placeLabels({ w: box.w, h: box.h, pad: PAD, gap: GAP, pins: layoutPins, blocked });
  const inMap = (r: Rect) => ({ x: win.x + r.x * px, y: win.y + r.y * px, w: r.w * px, h: r.h * px });
  return (
    <div className="orv-map">
      <svg
        ref={svg}
        viewBox={`${win.x} ${win.y} ${ww} ${wh}`}
        preserveAspectRatio="xMidYMid slice"
        role="img"
        aria-label={t('app.desktop.map.label')}
        onWheel={onWheel}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onPointerLeave={onUp}
        onDoubleClick={(e) => {
          const m = toMap(e.clientX, e.clientY);
          zoomAt(1.6, m.x, m.y);
        }}
      >
        <defs>
          <pattern id="orv-dots" width="7" height="7" patternUnits="userSpaceOnUse">
            <circle cx="3.5" cy="3.5" r="1.5" className="orv-map-dot" />
          </pattern>
          <pattern id="orv-dots-on" width="7" height="7" patternUnits="userSpaceOnUse">
            <circle cx="3.5" cy="3.5" r="1.7" className="orv-map-dot is-on" />
          </pattern>
          <pattern id="orv-dots-cur" width="7" height="7" patternUnits="userSpaceOnUse">
            <circle cx="3.5" cy="3.5" r="2" className="orv-map-dot is-current" />
          </pattern>
        </defs>
        {shapes.map((c, i) => (
          <path key={c.id + i} d={c.d} fill={c.id === currentNum ? 'url(#orv-dots-cur)' : marked.has(c.id) ? 'url(#orv-dots-on)' : 'url(#orv-dots)'} />
        ))}
        {up &&
          cur &&
          you &&
          (() => {
            const a = youAt ?? you;
            const b = drawn.get(cur.country) ?? cur;
            return (
              <path
                className="orv-map-route"
                d={`M${a.x} ${a.y} Q${(a.x + b.x) / 2} ${Math.min(a.y, b.y) - 60 * s} ${b.x} ${b.y}`}
                strokeWidth={2 * px}
                strokeDasharray={`${5 * px} ${4 * px}`}
              />
            );
          })()}
        {pins.map((p) => (
          <g
            key={p.country}
            className={'orv-map-pin' + (p.current ? ' is-current' : '')}
            data-country={p.country}
            onClick={() => {
              if (!dragged.current) onPickCountry(p.country);
            }}
          >
            {(() => {
              const at = drawn.get(p.country);
              return <circle cx={at?.x ?? p.x} cy={at?.y ?? p.y} r={dotR(p.current) * px} visibility={at ? undefined : 'hidden'} />;
            })()}
            {(() => {
              const spot = spots.get(p.country);
              const b = pinBoxes.get(p.country);
              if (!spot || !b) return null;
              const r = inMap(spot);
              return (
                <text x={r.x + r.w / 2} y={r.y + b.ascent * px} fontSize={PIN_FONT * px} strokeWidth={3 * px} textAnchor="middle">
                  {p.label}
                </text>
              );
            })()}
          </g>
        ))}
        {you && (
          <g className={'orv-map-you' + (exposed ? ' is-exposed' : '')} data-testid="map-you">
            <circle cx={youAt?.x ?? you.x} cy={youAt?.y ?? you.y} r={5 * px} visibility={youAt ? undefined : 'hidden'} />
            {(() => {
              const spot = spots.get(YOU_ID);
              const youLabel = spot && youShape[spot.alt ? 1 : 0];
              if (!spot || !youLabel) return null;
              const r = inMap(spot);
              // The lines sit in the middle of the badge's height.
              const top = exposed ? (BADGE_H - youLabel.lineH) / 2 : 0;
              return (
                <>
                  {(() => {
                    // A badge that had to stand off its dot is joined to it.
                    const end = spot.lead;
                    const at = youAt ?? you;
                    return end ? <line className="orv-map-leader" x1={at.x} y1={at.y} x2={win.x + end.x * px} y2={win.y + end.y * px} strokeWidth={1.2 * px} /> : null;
                  })()}
                  {exposed && <rect className="orv-map-warn" x={r.x} y={r.y} width={r.w} height={r.h} rx={(BADGE_H / 2) * px} strokeWidth={1 * px} />}
                  <text fontSize={youLabel.font * px} strokeWidth={exposed ? 0 : 3.5 * px} textAnchor="middle">
                    {youLabel.lines.map((line, i) => (
                      <tspan key={i} x={r.x + r.w / 2} y={r.y + (top + youLabel.ascent + i * youLabel.lineH) * px}>
                        {line}
                      </tspan>
                    ))}
                  </text>
                </>
              );
            })()}
          </g>
        )}
      </svg>
      <div className="orv-map-zoom" ref={zoomBar}>
        <button type="button" aria-label={t('app.desktop.map.zoomIn')} disabled={win.k >= 8} onClick={() => zoomCenter(1.6)}>
          +
        </button>
        <button type="button" aria-label={t('app.desktop.map.zoomOut')} disabled={win.k <= 1} onClick={() => zoomCenter(1 / 1.6)}>
          −
        </button>
        <button type="button" aria-label={t('app.desktop.map.zoomReset')} disabled={view === null} onClick={() => setView(null)}>
          ⤢
        </button>
      </div>
    </div>
  );
}
