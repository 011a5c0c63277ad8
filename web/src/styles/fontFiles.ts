// Where the style sheet's fixed font paths come from (the build copies them; tests read them).
import { resolve } from 'node:path';

export function fontFiles(webDir: string): Map<string, string> {
  const modules = resolve(webDir, 'node_modules');
  // Golos Text from the npm package's subsets, mended by scripts/fonts.py (see there).
  const golosDir = resolve(webDir, 'src/assets/fonts');
  const files = new Map<string, string>();
  for (const subset of ['latin', 'latin-ext', 'cyrillic', 'cyrillic-ext']) {
    // A variable font: every weight of one subset is the same file.
    for (const weight of [400, 600, 700]) files.set(`fonts/golos/golos-${weight}-${subset}.woff2`, `${golosDir}/golos-${subset}.woff2`);
  }
  files.set('fonts/TwemojiCountryFlags.woff2', resolve(modules, 'country-flag-emoji-polyfill/dist/TwemojiCountryFlags.woff2'));
  return files;
}
