#!/usr/bin/python3
"""Makes the shipped Golos Text subsets (src/assets/fonts/) from the npm package's subsets.

The package's latin-ext subset lost the breve of g and G (their glyphs hold the bare letter
only), and no subset maps the schwa or the Uzbek turned comma. This puts the breve back (as
the a and A with breve carry it), draws the schwa as the turned e (the capital one scaled to
capital height), maps the turned comma and the apostrophe letter to the quotation marks they
look like, and writes the files with the glyph table untransformed, so the page's tests can
read every glyph. Needs Debian's python3-fonttools and python3-brotli; run from web/.
"""
import os
import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._g_l_y_f import Glyph, GlyphComponent
from fontTools.ttLib.tables.TupleVariation import TupleVariation
from fontTools.ttLib.woff2 import WOFF2FlavorData

SRC = 'node_modules/@fontsource-variable/golos-text/files/golos-text-%s-wght-normal.woff2'
OUT = 'src/assets/fonts/golos-%s.woff2'


def phantom_dx(font, name, i):
    """The advance change of a glyph in its i-th variation (None when it has none)."""
    tvs = font['gvar'].variations.get(name, [])
    return tvs, [tv.coordinates[-3][0] if tv.coordinates[-3] else 0 for tv in tvs]


def add_breve(font, target, model, base, mark):
    glyf, hmtx = font['glyf'], font['hmtx']
    m = glyf[model]
    off = next(c for c in m.components if c.glyphName == mark)
    # Centred over the letter as over the model's letter.
    dx = off.x + (hmtx[target][0] - hmtx[model][0]) / 2
    g = glyf[target]
    comp = GlyphComponent()
    comp.glyphName, comp.x, comp.y, comp.flags = mark, round(dx), off.y, 0
    g.components = [c for c in g.components if c.glyphName == base] + [comp]
    model_tvs = font['gvar'].variations.get(model, [])
    for tv in font['gvar'].variations.get(target, []):
        same = next((m for m in model_tvs if m.axes == tv.axes), None)
        mdx = same.coordinates[1][0] if same and same.coordinates[1] else 0
        madv = same.coordinates[-3][0] if same and same.coordinates[-3] else 0
        adv = tv.coordinates[-3][0] if tv.coordinates[-3] else 0
        tv.coordinates.insert(1, (round(mdx + (adv - madv) / 2), 0))


def add_turned(font, name, code, source, sx, sy, height):
    """A new glyph: source turned half a circle, scaled, standing on the baseline."""
    glyf, hmtx, gvar = font['glyf'], font['hmtx'], font['gvar']
    adv, lsb = hmtx[source]
    g = Glyph()
    g.numberOfContours = -1
    comp = GlyphComponent()
    comp.glyphName = source
    comp.x, comp.y = round(adv * sx), round(height)
    comp.transform = [[-sx, 0], [0, -sy]]
    comp.flags = 0
    g.components = [comp]
    order = font.getGlyphOrder() + [name]
    font.setGlyphOrder(order)
    glyf.glyphOrder = order
    glyf[name] = g
    hmtx[name] = (round(adv * sx), lsb)
    if 'vmtx' in font:
        font['vmtx'][name] = font['vmtx'][source]
    tvs = []
    for tv in gvar.variations.get(source, []):
        dadv = tv.coordinates[-3][0] if tv.coordinates[-3] else 0
        tvs.append(TupleVariation(dict(tv.axes), [(round(dadv * sx), 0), (0, 0), (round(dadv * sx), 0), (0, 0), (0, 0)]))
    gvar.variations[name] = tvs
    map_char(font, code, name)


def map_char(font, code, name):
    for t in font['cmap'].tables:
        if t.isUnicode():
            t.cmap[code] = name


def main():
    os.makedirs('src/assets/fonts', exist_ok=True)
    for subset in ('latin', 'latin-ext', 'cyrillic', 'cyrillic-ext'):
        font = TTFont(SRC % subset)
        # Variations are read lazily against the glyphs' point counts: read them all first.
        for name in list(font['gvar'].variations.keys()):
            font['gvar'].variations[name]
        if subset == 'latin-ext':
            add_breve(font, 'gbreve', 'abreve', 'g', 'uni0306')
            add_breve(font, 'Gbreve', 'Abreve', 'G', 'uni0306.case')
            os2 = font['OS/2']
            add_turned(font, 'uni0259', 0x0259, 'e', 1.0, 1.0, os2.sxHeight)
            add_turned(font, 'uni018F', 0x018F, 'e', 1.12, os2.sCapHeight / os2.sxHeight, os2.sCapHeight)
        if subset == 'latin':
            cmap = font.getBestCmap()
            map_char(font, 0x02BB, cmap[0x2018])
            map_char(font, 0x02BC, cmap[0x2019])
        font.flavor = 'woff2'
        font.flavorData = WOFF2FlavorData(transformedTables=())
        font.save(OUT % subset)
        print('wrote', OUT % subset, os.path.getsize(OUT % subset))


if __name__ == '__main__':
    sys.exit(main())
