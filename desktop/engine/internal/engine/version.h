// The engine's version text: "dev" until the entry sets it, before anything else runs.
#pragma once

#include <string>

namespace orv::engine {

void SetVersion(std::string v);
std::string Version();

}  // namespace orv::engine
