/*
 * Wraps POSIX file calls so that reads and writes interrupted by a signal are retried and each
 * failing call becomes a PosixError naming the operation and path and carrying errno. writeAll is
 * the shared write loop used by copyFile, writeInPlace and writeFileAtomic. copyFile and
 * writeFileAtomic stage their output in path + ".tmp" and rename it over the target, removing the
 * temporary file on failure. writeInPlace instead truncates and rewrites the target itself.
 * mkdirAll climbs through the parents that dirName yields.
 */
#include "platform/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace orv::platform {

namespace {

// write may take fewer bytes than asked, so each pass drops the written prefix: 10 bytes written
// as 6 then 4 resume at offset 6. EINTR retries the same slice. Empty data returns OK without
// calling write.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PosixError("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return OkStatus();
}

}  // namespace

// Appends chunks of at most 16384 bytes until read returns 0, so an empty file gives "". errno is
// saved before close so close cannot replace the reported error.
Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PosixError("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      return PosixError("read " + path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// An existing directory is success and an existing non-directory fails with ENOTDIR. Otherwise it
// creates the parents first and stops at ".", "/" or a parent equal to the path. EEXIST is
// accepted in case the level appeared between stat and mkdir.
Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat s {};
  if (stat(path.c_str(), &s) == 0) {
    if (S_ISDIR(s.st_mode)) return OkStatus();
    return PosixError("mkdir " + path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto st = mkdirAll(parent, mode); !st.ok()) return st;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return PosixError("mkdir " + path, errno);
  return OkStatus();
}

// Worked cases: "a//b/" gives "a", "/a" gives "/", "a" gives "." and "/" stays "/".
std::string dirName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  p.resize(slash);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

Status copyFile(const std::string& src, const std::string& dst) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return PosixError("open " + src, errno);
  std::string tmp = dst + ".tmp";
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    int err = errno;
    close(in);
    return PosixError("create " + tmp, err);
  }
  Status st;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      st = PosixError("read " + src, errno);
      break;
    }
    if (n == 0) break;
    st = writeAll(out, std::string_view(buf, static_cast<size_t>(n)), tmp);
    if (!st.ok()) break;
  }
  close(in);
  if (!st.ok()) {
    close(out);
    unlink(tmp.c_str());
    return st;
  }
  // A write error the kernel deferred can show up only at close, so a failing close also discards
  // the temporary file instead of renaming it.
  if (close(out) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PosixError("close " + tmp, err);
  }
  // rename replaces dst atomically, so the old file stays whole until it succeeds.
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    return PosixError("rename " + tmp, err);
  }
  return OkStatus();
}

// The target is truncated at open, so until the last write it holds partial data, which midway
// lets tests observe. With midway set, 7 bytes go out as 3 then 4.
Status writeInPlace(const std::string& path, std::string_view data, mode_t mode, bool force_mode,
                    const std::function<void(int half)>& midway) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PosixError("open " + path, errno);
  Status st;
  // open applies mode only when it creates the file, and then reduced by the umask. fchmod sets
  // the mode exactly.
  if (force_mode && fchmod(fd, mode) != 0) st = PosixError("chmod " + path, errno);
  if (st.ok() && midway) {
    midway(0);
    size_t half = data.size() / 2;
    st = writeAll(fd, data.substr(0, half), path);
    if (st.ok()) midway(1);
    if (st.ok()) st = writeAll(fd, data.substr(half), path);
  } else if (st.ok()) {
    st = writeAll(fd, data, path);
  }
  // The first error wins; close still runs on every path.
  if (close(fd) != 0 && st.ok()) st = PosixError("close " + path, errno);
  return st;
}

// Unlike copyFile, this fsyncs before the rename, so the new content is on disk before it replaces
// path.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PosixError("create " + tmp, errno);
  Status st;
  if (fchmod(fd, mode) != 0) st = PosixError("chmod " + tmp, errno);
  if (st.ok()) st = writeAll(fd, data, tmp);
  if (st.ok() && fsync(fd) != 0) st = PosixError("sync " + tmp, errno);
  if (close(fd) != 0 && st.ok()) st = PosixError("close " + tmp, errno);
  if (st.ok() && rename(tmp.c_str(), path.c_str()) != 0) st = PosixError("rename " + tmp, errno);
  if (!st.ok()) unlink(tmp.c_str());
  return st;
}

}  // namespace orv::platform
