/*
 * Installs a signed self-update package as root. Install reads the user-supplied package and
 * signature with size bounds, writes them as new files into a fresh folder under a root-only data
 * directory, and re-reads those copies so that only they are checked and installed. VerifyMinisign
 * checks the copy against TrustedKey and returns the signed trusted comment. SignedVersion and
 * VersionNewer then pin the version to the announced one and require it to be newer than
 * EngineVersion. dpkg-deb must report the expected package name and the same version before `dpkg
 * -i` runs, and every failure after the folder exists removes it.
 */
#include "cmd/orvd/install_update.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "cmd/orvd/daemon.h"

#ifndef ORV_UPDATE_PUBKEY
#define ORV_UPDATE_PUBKEY ""
#endif

namespace orv::update {

namespace {

// 512 MiB; ReadBounded enforces it both on the file's size and again while reading.
constexpr size_t kMaxPackage = 512u << 20;  // the desktop program's download bound is lower
// 64 KiB.
constexpr size_t kMaxSignature = 64u << 10;
constexpr const char* kPackageName = "orvantide-vpn";

// Whitespace and line breaks are dropped first, so wrapped base64 decodes. EVP_DecodeBlock counts
// padding as zero bytes, so the padding is subtracted afterwards. For example, "QQ==" yields 3
// bytes with 2 pads, leaving 1 byte. Empty input and lengths that are not a multiple of 4 are
// rejected.
std::optional<std::string> Unbase64(const std::string& text) {
  std::string t;
  for (char c : text)
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') t += c;
  if (t.empty() || t.size() % 4 != 0) return std::nullopt;
  std::string out(t.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  if (t.back() == '=') ++pad;
  if (t.size() > 1 && t[t.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Strips a trailing CR and drops empty lines, so the minisign line indexes used below ignore blank
// lines and CRLF endings.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// pk must point to 32 raw public-key bytes. Ed25519 signs the whole message in one pass, so the
// digest-verify init is given no digest.
bool Ed25519Verify(const unsigned char* pk, const std::string& sig, const std::string& msg) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pk, 32);
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

struct Version {
  // Major, minor and patch; pre is the text after the first '-' with any "+build" suffix already
  // removed.
  long part[3] = {0, 0, 0};
  std::string pre;
};

// For example, "v1.2.3-rc1+b7" gives {1,2,3} with pre "rc1". Four parts, an empty part, a
// non-digit, or a trailing dot as in "1.2.3." are rejected. The 9-digit cap keeps std::stol within
// range.
std::optional<Version> ParseVersion(std::string s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  if (auto plus = s.find('+'); plus != std::string::npos) s.resize(plus);
  Version v;
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.pre = s.substr(dash + 1);
    s.resize(dash);
  }
  std::istringstream in(s);
  std::string p;
  int i = 0;
  while (std::getline(in, p, '.')) {
    if (i == 3 || p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != p.npos)
      return std::nullopt;
    v.part[i++] = std::stol(p);
  }
  if (i != 3 || s.back() == '.') return std::nullopt;
  return v;
}

// The size is checked with fstat before reading and again as data arrives, because the file can
// grow after the fstat.
Result<std::string> ReadBounded(const std::string& path, size_t limit, const char* what) {
  // Non-blocking, so a FIFO in place of the file cannot hold the root step.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Error(fmt::format("cannot open the {} {}: {}", what, path, strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error(fmt::format("the {} {} is not a regular file", what, path));
  }
  if (static_cast<size_t>(st.st_size) > limit) {
    ::close(fd);
    return Error(fmt::format("the {} is larger than {} bytes", what, limit));
  }
  std::string data;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(fmt::format("cannot read the {}: {}", what, strerror(e)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > limit) {
      ::close(fd);
      return Error(fmt::format("the {} is larger than {} bytes", what, limit));
    }
  }
  ::close(fd);
  return data;
}

// O_EXCL fails if the name already exists and O_NOFOLLOW refuses a symlink, so only a file this
// call creates is written. fsync runs before close so the copy is on disk before it is re-read.
Status WriteNew(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(fmt::format("cannot write {}: {}", path, strerror(errno)));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return Error(fmt::format("cannot write {}: {}", path, strerror(e)));
    }
    off += static_cast<size_t>(n);
  }
  bool ok = fsync(fd) == 0;
  ::close(fd);
  if (!ok) return Error(fmt::format("cannot write {}", path));
  return OkStatus();
}

// The copies of runs that were killed midway (a whole package each), which nothing else would
// ever remove. A run that is still going holds the folder's lock, and then nothing is removed;
// this run holds it until it exits.
void RemoveStaleCopies(const std::string& updates) {
  // The lock stays on this descriptor, which is left open until the process exits. A concurrent
  // run therefore finds the folder locked and removes nothing.
  int fd = ::open(updates.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(updates, ec)) {
    // Only the mkdtemp folders created below, which start with "install-", are removed.
    if (e.path().filename().string().rfind("install-", 0) != 0) continue;
    std::error_code rm;
    std::filesystem::remove_all(e.path(), rm);
  }
}

// A folder that only this (root) process's user may write, with every step up to it checked.
Result<std::string> PrivateFolder() {
  // lstat is used so a symlink at either level fails the check. Each folder must be a directory
  // owned by the effective user with no group or other write bit (022).
  const char* env = std::getenv("ORVD_DATA_DIR");
  std::string base = env && *env ? env : "/var/lib/orvantide";
  uid_t me = geteuid();
  auto check = [me](const std::string& dir) -> Status {
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0)
      return Error(fmt::format("cannot use {}: {}", dir, strerror(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != me || (st.st_mode & 022) != 0)
      return Error(fmt::format("{} is not a folder that only root can write", dir));
    return OkStatus();
  };
  if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("cannot create {}: {}", base, strerror(errno)));
  if (auto st = check(base); !st.ok()) return st.error();
  std::string updates = base + "/updates";
  if (::mkdir(updates.c_str(), 0700) != 0 && errno != EEXIST)
    return Error(fmt::format("cannot create {}: {}", updates, strerror(errno)));
  if (auto st = check(updates); !st.ok()) return st.error();
  RemoveStaleCopies(updates);
  std::string tmpl = updates + "/install-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, so tmpl becomes the new folder's path.
  if (!mkdtemp(tmpl.data())) return Error(fmt::format("cannot create a folder in {}", updates));
  return tmpl;
}

// Runs argv (looked up on PATH) with its output and errors collected together.
Result<std::string> RunCommand(const std::vector<std::string>& argv, int* status) {
  int fds[2];
  // The pipe is created close-on-exec. The child's dup2 copies onto 1 and 2 drop that flag, so the
  // command keeps only those two ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("cannot make a pipe");
  pid_t pid = fork();
  if (pid < 0) return Error("cannot start " + argv[0]);
  // In the child, a failed exec exits with 127.
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) dup2(null, 0);
    std::vector<char*> av;
    for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    execvp(av[0], av.data());
    _exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int ws = 0;
  while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128;
  return out;
}

void RemoveFolder(const std::string& dir) {
  // Only the two files Install writes are removed; rmdir fails and leaves the folder if anything
  // else is in it.
  for (const char* f : {"/package.deb", "/package.minisig"}) ::unlink((dir + f).c_str());
  ::rmdir(dir.c_str());
}

Status Install(const std::string& package_path, const std::string& signature_path,
               const std::string& expected) {
  std::string key = TrustedKey();
  if (key.empty()) return Error("updates are not configured for this build");
  // The checks run in a fixed order: the key, then root, then bounded reads, then the private
  // copies, and the signature is checked on the copies.
  if (geteuid() != 0) return Error("install-update must run as root");
  auto package = ReadBounded(package_path, kMaxPackage, "package");
  if (!package.ok()) return package.error();
  auto signature = ReadBounded(signature_path, kMaxSignature, "signature");
  if (!signature.ok()) return signature.error();
  auto dir = PrivateFolder();
  if (!dir.ok()) return dir.error();
  std::string deb = *dir + "/package.deb", sig = *dir + "/package.minisig";
  // Every error from here on goes through fail, so the private folder does not outlive a failed
  // run.
  auto fail = [&](Error e) {
    RemoveFolder(*dir);
    return Status(std::move(e));
  };
  if (auto st = WriteNew(deb, *package); !st.ok()) return fail(st.error());
  if (auto st = WriteNew(sig, *signature); !st.ok()) return fail(st.error());
  // From here on only the private copies count.
  auto copy = ReadBounded(deb, kMaxPackage, "package");
  auto copy_sig = ReadBounded(sig, kMaxSignature, "signature");
  if (!copy.ok()) return fail(copy.error());
  if (!copy_sig.ok()) return fail(copy_sig.error());
  auto comment = VerifyMinisign(key, *copy_sig, *copy);
  if (!comment.ok()) return fail(comment.error());
  std::string version = SignedVersion(*comment);
  if (version.empty()) return fail(Error("the signature names no version"));
  // An empty expected value skips the announced-version check; the newer-than-installed check
  // always applies.
  if (!expected.empty() && version != expected)
    return fail(Error(
        fmt::format("the signed version {} is not the announced version {}", version, expected)));
  if (!VersionNewer(version, EngineVersion()))
    return fail(Error(fmt::format("the signed version {} is not newer than the installed {}",
                                  version, EngineVersion())));
  int rc = 0;
  auto fields = RunCommand({"dpkg-deb", "--field", deb, "Package", "Version"}, &rc);
  if (!fields.ok()) return fail(fields.error());
  if (rc != 0) return fail(Error("the package cannot be read: " + std::string(TrimSpace(*fields))));
  std::string name, control;
  for (const auto& l : Lines(*fields)) {
    // The output looks like "Package: orvantide-vpn" and "Version: 0.1.3". Both prefixes are 8
    // characters long, so substr(8) leaves the value.
    if (l.rfind("Package:", 0) == 0) name = std::string(TrimSpace(std::string_view(l).substr(8)));
    if (l.rfind("Version:", 0) == 0)
      control = std::string(TrimSpace(std::string_view(l).substr(8)));
  }
  if (name != kPackageName) return fail(Error("the package is not " + std::string(kPackageName)));
  if (control != version)
    return fail(Error(fmt::format("the package's own version {} is not the signed version {}",
                                  control, version)));
  // This runs only after the signature, both version checks and the package name have passed on
  // the private copy.
  auto out = RunCommand({"dpkg", "-i", deb}, &rc);
  if (!out.ok()) return fail(out.error());
  if (rc != 0) return fail(Error("dpkg -i failed: " + std::string(TrimSpace(*out))));
  RemoveFolder(*dir);
  return OkStatus();
}

}  // namespace

// Takes the first whitespace-separated word that starts with "version:". For example, "timestamp:1
// version:0.1.3" gives "0.1.3", and no such word gives an empty string.
std::string SignedVersion(const std::string& trusted_comment) {
  std::istringstream in(trusted_comment);
  std::string word;
  while (in >> word)
    if (word.rfind("version:", 0) == 0) return word.substr(8);
  return {};
}

Result<std::string> VerifyMinisign(const std::string& pubkey_b64, const std::string& signature,
                                   const std::string& data) {
  // The configured key is base64 of the whole key file. Its last line not starting with "untrusted
  // comment:" is decoded again, giving 2 algorithm bytes, an 8-byte key id and a 32-byte key at
  // offset 10.
  auto key_file = Unbase64(pubkey_b64);
  if (!key_file) return Error("the update public key is not valid base64");
  std::optional<std::string> key;
  for (const auto& l : Lines(*key_file))
    if (l.rfind("untrusted comment:", 0) != 0) key = Unbase64(l);
  if (!key || key->size() != 42 || key->compare(0, 2, "Ed") != 0)
    return Error("the update public key is not a minisign key");
  // Blank lines are already dropped. The lines are taken as untrusted comment, signature, trusted
  // comment and global signature; the decoded signature is 2 algorithm bytes, the 8-byte key id,
  // then 64 signature bytes.
  auto sl = Lines(signature);
  if (sl.size() < 4 || sl[0].rfind("untrusted comment:", 0) != 0 ||
      sl[2].rfind("trusted comment: ", 0) != 0)
    return Error("the signature is not a minisign signature");
  auto sig = Unbase64(sl[1]);
  auto global = Unbase64(sl[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64)
    return Error("the signature is not a minisign signature");
  std::string alg = sig->substr(0, 2);
  if (alg != "Ed" && alg != "ED") return Error("the signature's algorithm is not supported");
  if (sig->compare(2, 8, *key, 2, 8) != 0)
    return Error("the package was signed with another key than the configured one");
  const auto* pk = reinterpret_cast<const unsigned char*>(key->data() + 10);
  std::string message = data;
  // With "ED", the signed message is the BLAKE2b-512 hash of the data rather than the data itself.
  if (alg == "ED") {
    unsigned char h[64];
    unsigned int n = 0;
    if (EVP_Digest(data.data(), data.size(), h, &n, EVP_blake2b512(), nullptr) != 1 || n != 64)
      return Error("the package cannot be hashed");
    message.assign(reinterpret_cast<char*>(h), 64);
  }
  if (!Ed25519Verify(pk, sig->substr(10), message))
    return Error("the package's signature does not match its content");
  // 17 is the length of "trusted comment: ". The global signature covers the 64 signature bytes
  // followed by this comment, which binds the version to this package.
  std::string comment = sl[2].substr(17);
  if (!Ed25519Verify(pk, *global, sig->substr(10) + comment))
    return Error("the signature's trusted comment does not match");
  return comment;
}

// The first differing numeric part decides, so "0.1.3" beats "0.1.2". A release beats its own
// pre-release, so "1.0.0" beats "1.0.0-rc1". Two pre-releases compare as whole strings, byte by
// byte.
bool VersionNewer(const std::string& a, const std::string& b) {
  auto x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return false;
  for (int i = 0; i < 3; ++i)
    if (x->part[i] != y->part[i]) return x->part[i] > y->part[i];
  if (x->pre == y->pre) return false;
  if (x->pre.empty()) return true;
  if (y->pre.empty()) return false;
  return x->pre > y->pre;
}

std::string TrustedKey() {
#ifdef ORV_TEST_HOOKS
  if (const char* k = std::getenv("ORVD_TEST_UPDATE_PUBKEY"); k && *k) return k;
#endif
  return ORV_UPDATE_PUBKEY;
}

// argv[1] is "install-update", so 4 or 5 arguments are accepted. The exit code is 2 for usage
// errors, 1 for a failed install and 0 on success.
int InstallUpdateCommand(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fputs("usage: orvd install-update <package> <signature> [version]\n", stderr);
    return 2;
  }
  auto st = Install(argv[2], argv[3], argc == 5 ? argv[4] : "");
  if (!st.ok()) {
    std::fprintf(stderr, "orvd: %s\n", st.error().message().c_str());
    return 1;
  }
  std::puts("update installed");
  return 0;
}

}  // namespace orv::update
