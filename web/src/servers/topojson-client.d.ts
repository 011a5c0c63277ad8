// The one call the map makes; its result is narrowed where it is used.
declare module 'topojson-client' {
  export function feature(topology: unknown, object: unknown): unknown;
}
