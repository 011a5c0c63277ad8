// The privileged half of a self-update: `orvd install-update <package> <signature> [version]`,
// run as root through pkexec by the desktop program. The package is first copied into a
// folder only root can write, checked there against the update-signing key built into this
// program, and only then handed to dpkg, so nothing the user runs can swap it in between.
// Called from main only; blocks until dpkg is done.
#pragma once

#include <string>

#include "base/error.h"

namespace orv::update {

// The version that a minisign trusted comment names ("version:0.1.3" among its words).
std::string SignedVersion(const std::string& trusted_comment);

// Checks data against a minisign signature file (its text) made by the key (base64 of the
// public key file); the trusted comment on success.
Result<std::string> VerifyMinisign(const std::string& pubkey_b64, const std::string& signature,
                                   const std::string& data);

// Whether version a is newer than b (semantic versions); false when either does not parse.
bool VersionNewer(const std::string& a, const std::string& b);

// The update-signing key this program trusts: the build setting (test builds also take
// ORVD_TEST_UPDATE_PUBKEY from the environment).
std::string TrustedKey();

// The command itself; its exit code.
int InstallUpdateCommand(int argc, char** argv);

}  // namespace orv::update
