// The daemon's start-up and stop order, and the service commands. Called from main only.
#pragma once

#include <string>

#include "base/error.h"
#include "base/task.h"
#include "engine/version.h"

namespace orv {

inline void SetEngineVersion(std::string v) { engine::SetVersion(std::move(v)); }
inline std::string EngineVersion() { return engine::Version(); }

// Runs the daemon until stop fires; an error when start-up fails.
Status RunDaemon(const Signal& stop);
// install, uninstall, start, stop.
Status ServiceCommand(const std::string& cmd);

}  // namespace orv
