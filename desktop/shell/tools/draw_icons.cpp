// Draws the program's icons: the shield emblem for the tray in grey, amber and green, and the
// application icon in the bundle sizes. Run by hand when the drawing changes; the PNGs are
// kept in desktop/shell/icons. Usage: draw_icons <out-dir>
#include <cairo.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

void shield(cairo_t* cr, double s) {
  // A rounded shield: flat top with soft corners, sides curving to a point.
  cairo_new_path(cr);
  cairo_move_to(cr, 0.5 * s, 0.06 * s);
  cairo_curve_to(cr, 0.64 * s, 0.14 * s, 0.78 * s, 0.17 * s, 0.88 * s, 0.17 * s);
  cairo_curve_to(cr, 0.88 * s, 0.55 * s, 0.78 * s, 0.80 * s, 0.5 * s, 0.95 * s);
  cairo_curve_to(cr, 0.22 * s, 0.80 * s, 0.12 * s, 0.55 * s, 0.12 * s, 0.17 * s);
  cairo_curve_to(cr, 0.22 * s, 0.17 * s, 0.36 * s, 0.14 * s, 0.5 * s, 0.06 * s);
  cairo_close_path(cr);
}

void draw(const std::string& path, int size, double r, double g, double b, bool rounded_bg) {
  cairo_surface_t* surf = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(surf);
  double s = size;
  if (rounded_bg) {
    double rad = 0.22 * s;
    cairo_new_path(cr);
    cairo_arc(cr, s - rad, rad, rad, -M_PI / 2, 0);
    cairo_arc(cr, s - rad, s - rad, rad, 0, M_PI / 2);
    cairo_arc(cr, rad, s - rad, rad, M_PI / 2, M_PI);
    cairo_arc(cr, rad, rad, rad, M_PI, 1.5 * M_PI);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.03, 0.03, 0.03);
    cairo_fill(cr);
    cairo_translate(cr, 0.14 * s, 0.14 * s);
    s *= 0.72;
  }
  shield(cr, s);
  cairo_pattern_t* grad = cairo_pattern_create_linear(0, 0, 0, s);
  cairo_pattern_add_color_stop_rgb(grad, 0, std::fmin(1, r * 1.15), std::fmin(1, g * 1.15),
                                   std::fmin(1, b * 1.15));
  cairo_pattern_add_color_stop_rgb(grad, 1, r * 0.8, g * 0.8, b * 0.8);
  cairo_set_source(cr, grad);
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(grad);
  cairo_set_line_width(cr, std::fmax(1.0, s / 32));
  cairo_set_source_rgba(cr, 0, 0, 0, 0.35);
  cairo_stroke(cr);
  // A tide mark across the shield: two white waves.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_width(cr, s * 0.075);
  for (int i = 0; i < 2; ++i) {
    double y = s * (0.44 + 0.17 * i);
    cairo_move_to(cr, 0.30 * s, y);
    cairo_curve_to(cr, 0.40 * s, y - 0.08 * s, 0.45 * s, y + 0.08 * s, 0.5 * s, y);
    cairo_curve_to(cr, 0.55 * s, y - 0.08 * s, 0.60 * s, y + 0.08 * s, 0.70 * s, y);
    cairo_stroke(cr);
  }
  cairo_destroy(cr);
  if (cairo_surface_write_to_png(surf, path.c_str()) != CAIRO_STATUS_SUCCESS)
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
  cairo_surface_destroy(surf);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icons <out-dir>\n");
    return 2;
  }
  std::string d = argv[1];
  draw(d + "/tray-grey.png", 64, 0.55, 0.57, 0.60, false);
  draw(d + "/tray-amber.png", 64, 0.96, 0.66, 0.14, false);
  draw(d + "/tray-green.png", 64, 0.18, 0.70, 0.42, false);
  draw(d + "/32x32.png", 32, 0.18, 0.70, 0.42, true);
  draw(d + "/128x128.png", 128, 0.18, 0.70, 0.42, true);
  draw(d + "/128x128@2x.png", 256, 0.18, 0.70, 0.42, true);
  return 0;
}
