// The subscription-host allowlist: built-in hosts plus the administrator's
// "allowed-hosts.txt" in the data directory, read once by New and never changed after.
// Check and Hosts may be called from any number of threads at once.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "logx/logx.h"

namespace orv::allow {

inline constexpr std::string_view kFileName = "allowed-hosts.txt";
inline constexpr std::string_view kNotAllowed = "subscription host is not allowed";

class List {
 public:
  explicit List(std::vector<std::string> hosts) : hosts_(std::move(hosts)) {}
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  // OK when the URL is http(s), has no user part and its host is an entry or, for a
  // name entry, under it; otherwise the one error "subscription host is not allowed".
  Status Check(std::string_view url) const;
  // A copy of the normalised hosts, in order.
  std::vector<std::string> Hosts() const;

 private:
  mutable std::shared_mutex mu_;
  const std::vector<std::string> hosts_;  // constant after construction
};

// The build's hosts (replaced by the build's replacement text when that is not blank) and,
// when data_dir is not empty, the entries of its "allowed-hosts.txt" when the file is
// trusted. Problems with the file are logged once through log (may be empty).
std::shared_ptr<List> New(const std::string& data_dir, const logx::LogFn& log);
// The same with the build's hosts given (tests, and builds with other hosts).
std::shared_ptr<List> NewWithHosts(std::vector<std::string> base, const std::string& data_dir,
                                   const logx::LogFn& log);

// The build's hosts: the replacement text's fields when it is not blank, else builtin.
std::vector<std::string> BuildHosts(const std::vector<std::string>& builtin,
                                    std::string_view replacement);

// Lower case, one trailing "." and a leading "*." removed; empties, repeats and entries
// that are neither a plain name nor an IP address dropped. Order kept.
std::vector<std::string> normalize(const std::vector<std::string>& hosts);
// Fields separated by commas, spaces or semicolons (tabs do not separate).
std::vector<std::string> splitHosts(std::string_view line);
// The trust test of the file at path, without following a symbolic link.
Status trusted(const std::string& path);
// The entries of a trusted file, in order.
Result<std::vector<std::string>> readFile(const std::string& path);

}  // namespace orv::allow
