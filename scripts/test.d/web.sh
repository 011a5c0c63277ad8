# Sourced by scripts/test: the front end's type check, unit tests, build and browser flows
# (Debian's chromium against the fake account service). Screenshots land in build/web-shots.
echo "== web: type check, unit tests, build, browser flows"
(
  cd "$top/web"
  node_modules/.bin/tsc -p .
  node_modules/.bin/vitest run --reporter=dot
  ORV_WEB_OUT="$top/build/web-dist" node_modules/.bin/vite build --logLevel warn
  node tests/bundle-size.mjs "$top/build/web-dist"
  ORV_WEB_DIST="$top/build/web-dist" ORV_SHOT_DIR="$top/build/web-shots" node tests/browser/run.mjs
)
