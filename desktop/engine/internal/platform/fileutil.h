// File helpers shared by the host facts and the DNS guard. Errors carry errno as status.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::platform {

// The whole file (symbolic links followed); the error's status is errno.
Result<std::string> readFile(const std::string& path);
// mkdir -p with mode for what is created.
Status mkdirAll(const std::string& path, mode_t mode);
// The directory part of path ("." when there is none).
std::string dirName(const std::string& path);
// Copies src to dst through dst + ".tmp" (0644) and a rename; a failure leaves dst as it was
// and no temporary file behind.
Status copyFile(const std::string& src, const std::string& dst);
// Replaces the content of path in place (following a symbolic link; created with mode when
// missing). force_mode sets mode on an existing file too. midway, when set, is called after
// the file was truncated and again after the first half was written.
Status writeInPlace(const std::string& path, std::string_view data, mode_t mode, bool force_mode,
                    const std::function<void(int half)>& midway = nullptr);
// Writes data to path + ".tmp" (mode), syncs it and renames it over path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace orv::platform
