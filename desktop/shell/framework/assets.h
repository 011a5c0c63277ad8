// The embedded front end: a build-time table of brotli-compressed files keyed by absolute
// path, with identical files sharing one stored body. Read-only, any thread; the table is
// static data that lives for the whole process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::fw {

struct AssetBody {
  const unsigned char* data;  // brotli stream
  std::size_t size;           // stored (compressed) length
  std::size_t unpacked_size;
};

struct AssetEntry {
  const char* path;  // "/index.html"
  const char* mime;
  std::uint32_t body;      // index into the body list
  const char* sha256_hex;  // digest of the unpacked bytes
  const char* csp_hash;    // "'sha256-...'" for scripts, "" otherwise
};

struct AssetTable {
  const AssetEntry* entries;
  std::size_t entry_count;
  const AssetBody* bodies;
  std::size_t body_count;
  const std::int32_t* slots;  // perfect hash: slot -> entry index, or -1
  std::size_t slot_count;     // a power of two
  std::uint32_t seed;

  const AssetEntry* find(std::string_view path) const;
  // Unpacks the entry's body; nullopt when the stored stream is damaged.
  std::optional<std::string> unpack(const AssetEntry& e) const;
};

// FNV-1a over the seed and the path; shared by the generator and the lookup.
inline std::uint32_t asset_hash(std::uint32_t seed, std::string_view s) {
  std::uint32_t h = 2166136261u ^ seed;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  return h;
}

std::string_view mime_for_path(std::string_view path);

}  // namespace orv::fw
