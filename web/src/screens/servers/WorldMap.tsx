// The dotted world map: land from Natural Earth (world-atlas), countries with servers
// marked, one pin per country, the user's pin from the time zone, zoom 1 to 8.
import { useEffect, useMemo, useRef, useState, type PointerEvent as RPointerEvent, type WheelEvent as RWheelEvent } from 'react';
import { useTranslation } from 'react-i18next';
import { feature } from 'topojson-client';
import world from 'world-atlas/countries-110m.json';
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
/** A text's width in pixels in the map's font; a fair guess where no canvas is available. */
function textWidth(text: string, fontPx: number, weight: number, family: string): number {
  if (measureCtx === undefined) measureCtx = typeof document !== 'undefined' ? document.createElement('canvas').getContext('2d') : null;
  if (!measureCtx) return text.length * fontPx * 0.58;
  measureCtx.font = `${weight} ${fontPx}px ${family}`;
  return measureCtx.measureText(text).width;
}

interface View {
  k: number;
  x: number;
  y: number;
}
const clampView = (v: View): View => {
  const k = Math.min(8, Math.max(1, v.k));
  const w = MAP_W / k;
  const h = MAP_H / k;
  return { k, x: Math.min(MAP_W - w, Math.max(0, v.x)), y: Math.min(MAP_H - h, Math.max(0, v.y)) };
};

export interface MapProps {
  places: Place[];
  currentCountry: string | null;
  up: boolean;
  exposed: boolean;
  onPickCountry: (country: string) => void;
}

export default function WorldMap({ places, currentCountry, up, exposed, onPickCountry }: MapProps) {
  const { t, i18n } = useTranslation();
  const [view, setView] = useState<View>({ k: 1, x: 0, y: 0 });
  const svg = useRef<SVGSVGElement | null>(null);
  const drag = useRef<{ px: number; py: number; v: View; moved: boolean } | null>(null);
  const dragged = useRef(false);
  // The drawn size: labels and pins keep their size in pixels whatever the map's scale.
  const [box, setBox] = useState<{ w: number; h: number }>({ w: MAP_W, h: MAP_H });
  const [family, setFamily] = useState('sans-serif');
  useEffect(() => {
    const el = svg.current;
    if (!el) return;
    const measure = () => {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0) setBox({ w: r.width, h: r.height });
    };
    measure();
    setFamily(getComputedStyle(el).fontFamily || 'sans-serif');
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const marked = useMemo(() => new Set(places.map((p) => (p.country ? COUNTRIES[p.country]?.num : undefined)).filter(Boolean)), [places]);
  const currentNum = up && currentCountry ? COUNTRIES[currentCountry]?.num : undefined;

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
      const ok = placed.every((o) => Math.hypot(o.x - pin.x, o.y - pin.y) >= (o.current || pin.current ? 70 : 46) / view.k);
      if (ok) {
        pin.showLabel = true;
        placed.push(pin);
      }
    }
    return list;
  }, [places, currentCountry, up, view.k, i18n.language]);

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
    const near = pins.find((p) => Math.hypot(p.x - x, p.y - y) < 30 / view.k);
    if (near) x = near.x + 32 / view.k;
    return { x, y };
  }, [pins, view.k]);

  const cur = pins.find((p) => p.current);
  const toMap = (clientX: number, clientY: number) => {
    const r = svg.current!.getBoundingClientRect();
    return { x: view.x + ((clientX - r.left) / r.width) * (MAP_W / view.k), y: view.y + ((clientY - r.top) / r.height) * (MAP_H / view.k) };
  };
  const zoomAt = (factor: number, cx: number, cy: number) =>
    setView((v) => {
      const k = Math.min(8, Math.max(1, v.k * factor));
      const f = v.k / k;
      return clampView({ k, x: cx - (cx - v.x) * f, y: cy - (cy - v.y) * f });
    });
  const zoomCenter = (factor: number) => zoomAt(factor, view.x + MAP_W / view.k / 2, view.y + MAP_H / view.k / 2);

  const onWheel = (e: RWheelEvent) => {
    const m = toMap(e.clientX, e.clientY);
    zoomAt(Math.exp(-e.deltaY * (e.ctrlKey ? 0.01 : 0.0025)), m.x, m.y);
  };
  const onDown = (e: RPointerEvent) => {
    drag.current = { px: e.clientX, py: e.clientY, v: view, moved: false };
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
    const r = svg.current!.getBoundingClientRect();
    setView(clampView({ k: d.v.k, x: d.v.x - (dx / r.width) * (MAP_W / d.v.k), y: d.v.y - (dy / r.height) * (MAP_H / d.v.k) }));
  };
  const onUp = () => {
    drag.current = null;
  };

  const s = 1 / view.k;
  // "slice": the view box is scaled to cover the element and centred; px is one pixel in map units.
  const vw = MAP_W / view.k;
  const vh = MAP_H / view.k;
  const px = 1 / Math.max(box.w / vw, box.h / vh);
  const seen = { x0: view.x + (vw - box.w * px) / 2, y0: view.y + (vh - box.h * px) / 2, w: box.w * px, h: box.h * px };
  const pad = 6 * px;
  /** A label's place: centred on its pin, moved inside the visible part of the map. */
  const labelAt = (x: number, y: number, text: string, fontPx: number, below: boolean, weight = 500, extra = 0) => {
    const half = ((textWidth(text, fontPx, weight, family) + extra) * px) / 2;
    const lx = Math.min(Math.max(x, seen.x0 + pad + half), seen.x0 + seen.w - pad - half);
    const above = y - 9 * px;
    const under = y + (fontPx + 8) * px;
    let ly = below ? under : above;
    if (ly - fontPx * px < seen.y0 + pad) ly = under;
    if (ly > seen.y0 + seen.h - pad) ly = above;
    return { x: lx, y: ly };
  };
  return (
    <div className="orv-map">
      <svg
        ref={svg}
        viewBox={`${view.x} ${view.y} ${MAP_W / view.k} ${MAP_H / view.k}`}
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
        {up && cur && you && (
          <path
            className="orv-map-route"
            d={`M${you.x} ${you.y} Q${(you.x + cur.x) / 2} ${Math.min(you.y, cur.y) - 60 * s} ${cur.x} ${cur.y}`}
            strokeWidth={2 * px}
            strokeDasharray={`${5 * px} ${4 * px}`}
          />
        )}
        {pins.map((p) => (
          <g
            key={p.country}
            className={'orv-map-pin' + (p.current ? ' is-current' : '')}
            data-country={p.country}
            onClick={() => {
              if (!dragged.current) onPickCountry(p.country);
            }}
          >
            <circle cx={p.x} cy={p.y} r={(p.current ? 6 : 4.5) * px} />
            {p.showLabel &&
              p.x >= seen.x0 &&
              p.x <= seen.x0 + seen.w &&
              p.y >= seen.y0 &&
              p.y <= seen.y0 + seen.h &&
              (() => {
                const at = labelAt(p.x, p.y, p.label, 12, false);
                return (
                  <text x={at.x} y={at.y} fontSize={12 * px} strokeWidth={3 * px} textAnchor="middle">
                    {p.label}
                  </text>
                );
              })()}
          </g>
        ))}
        {you && (
          <g className={'orv-map-you' + (exposed ? ' is-exposed' : '')} data-testid="map-you">
            <circle cx={you.x} cy={you.y} r={5 * px} />
            {(() => {
              const text = t(exposed ? 'app.desktop.map.youExposed' : 'app.desktop.map.you');
              const width = textWidth(text, 13, 600, family);
              const at = labelAt(you.x, you.y + (exposed ? 4 * px : 0), text, 13, true, 600, exposed ? 20 : 0);
              return (
                <>
                  {exposed && (
                    <rect
                      className="orv-map-warn"
                      x={at.x - ((width + 20) * px) / 2}
                      y={at.y - 16 * px}
                      width={(width + 20) * px}
                      height={22 * px}
                      rx={11 * px}
                      strokeWidth={1 * px}
                    />
                  )}
                  <text x={at.x} y={at.y} fontSize={13 * px} strokeWidth={exposed ? 0 : 3.5 * px} textAnchor="middle">
                    {text}
                  </text>
                </>
              );
            })()}
          </g>
        )}
      </svg>
      <div className="orv-map-zoom">
        <button type="button" aria-label={t('app.desktop.map.zoomIn')} disabled={view.k >= 8} onClick={() => zoomCenter(1.6)}>
          +
        </button>
        <button type="button" aria-label={t('app.desktop.map.zoomOut')} disabled={view.k <= 1} onClick={() => zoomCenter(1 / 1.6)}>
          −
        </button>
        <button type="button" aria-label={t('app.desktop.map.zoomReset')} disabled={view.k === 1} onClick={() => setView({ k: 1, x: 0, y: 0 })}>
          ⤢
        </button>
      </div>
    </div>
  );
}
