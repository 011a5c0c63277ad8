// Reading any document must not crash, and what is written must read back unchanged.
#include <cstdlib>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv;
  auto doc = jsonx::ParseObject(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  settings::Settings s = settings::FromJSON(*doc);
  settings::Settings again = settings::FromJSON(s.ToJSON());
  if (!(again == s)) std::abort();
  auto text = jsonx::Marshal(s.ToJSON());
  auto reparsed = jsonx::ParseObject(text);
  if (!reparsed.ok() || !(settings::FromJSON(*reparsed) == s)) std::abort();
  if (settings::LevelBetween(s, again) != "none") std::abort();
  return 0;
}
