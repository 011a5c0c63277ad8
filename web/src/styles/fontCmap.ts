// Reads what a WOFF2 font maps (its cmap table) and how its glyphs are composed, for the check
// that the shipped fonts draw every letter of every bundle. Node only (brotli from node:zlib).
import { brotliDecompressSync } from 'node:zlib';

const TAGS = [
  'cmap', 'head', 'hhea', 'hmtx', 'maxp', 'name', 'OS/2', 'post', 'cvt ', 'fpgm', 'glyf', 'loca', 'prep', 'CFF ', 'VORG', 'EBDT',
  'EBLC', 'gasp', 'hdmx', 'kern', 'LTSH', 'PCLT', 'VDMX', 'vhea', 'vmtx', 'BASE', 'GDEF', 'GPOS', 'GSUB', 'EBSC', 'JSTF', 'MATH',
  'CBDT', 'CBLC', 'COLR', 'CPAL', 'SVG ', 'sbix', 'acnt', 'avar', 'bdat', 'bloc', 'bsln', 'cvar', 'fdsc', 'feat', 'fmtx', 'fvar',
  'gvar', 'hsty', 'just', 'lcar', 'mort', 'morx', 'opbd', 'prop', 'trak', 'Zapf', 'Silf', 'Glat', 'Gloc', 'Feat', 'Sill',
];

function base128(b: Uint8Array, at: { p: number }): number {
  let v = 0;
  for (let i = 0; i < 5; i++) {
    const x = b[at.p++]!;
    v = v * 128 + (x & 0x7f);
    if ((x & 0x80) === 0) return v;
  }
  throw new Error('bad UIntBase128');
}

export interface FontFile {
  /** Code point -> glyph id, for every character mapped to a glyph other than the missing one. */
  chars: Map<number, number>;
  /** The glyph ids a composite glyph is made of (empty for a simple or an empty glyph). */
  components(glyph: number): number[];
}

/** Reads a WOFF2 file's character map, and its glyph table when asked (it must then be stored untransformed). */
export function readWoff2(file: Uint8Array): FontFile {
  const dv = new DataView(file.buffer, file.byteOffset, file.byteLength);
  if (dv.getUint32(0) !== 0x774f4632) throw new Error('not a WOFF2 file');
  const numTables = dv.getUint16(12);
  const at = { p: 48 };
  let offset = 0;
  const tables = new Map<string, { offset: number; length: number; transformed: boolean }>();
  for (let i = 0; i < numTables; i++) {
    const flags = file[at.p++]!;
    const tagIndex = flags & 0x3f;
    let tag: string;
    if (tagIndex === 63) {
      tag = String.fromCharCode(...file.subarray(at.p, at.p + 4));
      at.p += 4;
    } else tag = TAGS[tagIndex]!;
    const orig = base128(file, at);
    const transform = (flags >> 6) & 3;
    const transformed = tag === 'glyf' || tag === 'loca' ? transform !== 3 : transform !== 0;
    const length = transformed ? base128(file, at) : orig;
    tables.set(tag, { offset, length, transformed });
    offset += length;
  }
  const compressedLength = dv.getUint32(20);
  const data = brotliDecompressSync(file.subarray(at.p, at.p + compressedLength));
  const table = (tag: string) => {
    const t = tables.get(tag);
    if (!t) throw new Error('no ' + tag);
    if (t.transformed) throw new Error(tag + ' is stored transformed');
    return new DataView(data.buffer, data.byteOffset + t.offset, t.length);
  };
  const chars = cmapChars(table('cmap'));
  return {
    chars,
    components(glyph) {
      const longLoca = table('head').getInt16(50) === 1;
      const loca = table('loca');
      const glyf = table('glyf');
      const at_ = (g: number) => (longLoca ? loca.getUint32(g * 4) : loca.getUint16(g * 2) * 2);
      const start = at_(glyph);
      if (at_(glyph + 1) === start || glyf.getInt16(start) >= 0) return [];
      const out: number[] = [];
      let p = start + 10;
      for (;;) {
        const flags = glyf.getUint16(p);
        out.push(glyf.getUint16(p + 2));
        p += 4 + (flags & 0x1 ? 4 : 2) + (flags & 0x8 ? 2 : flags & 0x40 ? 4 : flags & 0x80 ? 8 : 0);
        if (!(flags & 0x20)) return out;
      }
    },
  };
}

function cmapChars(t: DataView): Map<number, number> {
  const out = new Map<number, number>();
  const n = t.getUint16(2);
  for (let i = 0; i < n; i++) {
    const platform = t.getUint16(4 + i * 8);
    const encoding = t.getUint16(6 + i * 8);
    const off = t.getUint32(8 + i * 8);
    if (!(platform === 3 && (encoding === 1 || encoding === 10)) && platform !== 0) continue;
    const format = t.getUint16(off);
    if (format === 4) {
      const segs = t.getUint16(off + 6) / 2;
      const ends = off + 14;
      const starts = ends + segs * 2 + 2;
      const deltas = starts + segs * 2;
      const ranges = deltas + segs * 2;
      for (let s = 0; s < segs; s++) {
        const end = t.getUint16(ends + s * 2);
        const start = t.getUint16(starts + s * 2);
        const delta = t.getInt16(deltas + s * 2);
        const ro = t.getUint16(ranges + s * 2);
        for (let c = start; c <= end && c !== 0xffff; c++) {
          let g: number;
          if (ro === 0) g = (c + delta) & 0xffff;
          else {
            const gi = t.getUint16(ranges + s * 2 + ro + (c - start) * 2);
            g = gi === 0 ? 0 : (gi + delta) & 0xffff;
          }
          if (g !== 0) out.set(c, g);
        }
      }
    } else if (format === 12) {
      const groups = t.getUint32(off + 12);
      for (let k = 0; k < groups; k++) {
        const g0 = off + 16 + k * 12;
        const start = t.getUint32(g0);
        const end = t.getUint32(g0 + 4);
        const glyph = t.getUint32(g0 + 8);
        for (let c = start; c <= end; c++) if (glyph + (c - start) !== 0) out.set(c, glyph + (c - start));
      }
    }
  }
  return out;
}
