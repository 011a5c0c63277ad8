/*
 * Looks up embedded front-end files through the table's perfect hash, inflates their brotli bodies
 * into strings, and picks a MIME type from a path's extension.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace orv::fw {

const AssetEntry* AssetTable::find(std::string_view path) const {
  // An empty slot table finds nothing; this also guards the mask below, where slot_count - 1 would
  // wrap.
  if (slot_count == 0) return nullptr;
  // The mask works because slot_count is a power of two; 64 slots, for example, keep the hash's
  // low six bits. One probe is enough, and the path comparison below turns away any other path
  // that lands on a filled slot.
  std::int32_t i = slots[asset_hash(seed, path) & (slot_count - 1)];
  if (i < 0 || static_cast<std::size_t>(i) >= entry_count) return nullptr;
  const AssetEntry& e = entries[i];
  return path == e.path ? &e : nullptr;
}

std::optional<std::string> AssetTable::unpack(const AssetEntry& e) const {
  if (e.body >= body_count) return std::nullopt;
  const AssetBody& b = bodies[e.body];
  // The output is sized to the recorded length, so a stream that decodes to fewer bytes, or would
  // need more, counts as damaged.
  std::string out(b.unpacked_size, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(b.size, b.data, &n, reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      n != b.unpacked_size) {
    return std::nullopt;
  }
  return out;
}

std::string_view mime_for_path(std::string_view path) {
  struct M {
    const char* ext;
    const char* mime;
  };
  static const M kTable[] = {
      {".html", "text/html"},  {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},    {".json", "application/json"}, {".png", "image/png"},
      {".webp", "image/webp"}, {".svg", "image/svg+xml"},     {".ico", "image/x-icon"},
      {".jpg", "image/jpeg"},  {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},    {".txt", "text/plain"},        {".wasm", "application/wasm"},
  };
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // An extension counts only when the last dot comes after the last slash, so "/v1.2/file" has
  // none and gets the fallback type.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string_view ext = path.substr(dot);
    for (const M& m : kTable) {
      if (ext.size() == std::strlen(m.ext)) {
        bool eq = true;
        for (std::size_t i = 0; i < ext.size(); ++i) {
          char c = ext[i];
          // Lowercasing is ASCII-only, so ".PNG" matches ".png".
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
          if (c != m.ext[i]) eq = false;
        }
        if (eq) return m.mime;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace orv::fw
