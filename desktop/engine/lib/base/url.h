// URL checks shared by every place that parses an outside URL with Boost.URL. Header only;
// callable from any thread.
#pragma once

#include <boost/url/url_view_base.hpp>

namespace orv {

// Boost.URL 1.81 reads "https://127.0.0.1.evil.example/" as the host 127.0.0.1 followed by
// the path ".evil.example/" (likewise "[::1]x" and "host:80x"), while a downloader resolves
// the whole name. After an authority only nothing, "/", "?" or "#" may follow.
inline bool WholeAuthority(const boost::urls::url_view_base& u) {
  if (!u.has_authority()) return true;
  auto path = u.encoded_path();
  return path.empty() || path.front() == '/';
}

}  // namespace orv
