// Feeds arbitrary bytes as control lines to a live server over a socket pair: no crash, no
// hang, and every complete non-blank line gets exactly one reply line.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "ipc/ipc.h"

namespace {

orv::ipc::Server* TheServer() {
  static auto* s = new std::shared_ptr<orv::ipc::Server>(orv::ipc::Server::New(
      [](const std::string& m, const orv::jsonx::Object& p) -> orv::Result<orv::jsonx::Value> {
        if (m == "boom") throw std::runtime_error("boom");
        if (m == "err") return orv::Error::BadRequest("bad");
        return orv::jsonx::Value(p);
      },
      [](std::string_view) {},
      // A third of the methods are answered on the loop, a third in order, the rest on workers.
      [](std::string_view m) { return static_cast<orv::ipc::Lane>(m.size() % 3); }));
  return s->get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Every line of the input becomes a request; a reply is expected for each non-blank one.
  std::string text(in);
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  size_t want = 0;
  size_t start = 0;
  std::string body;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool blank = line.find_first_not_of(" \t\r\v\f") == std::string::npos;
    if (!blank) ++want;
    body += line + "\n";
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  (void)TheServer();
  static std::string path = "/tmp/orvd-ipc-fuzz-" + std::to_string(::getpid()) + ".sock";
  static bool listening = false;
  if (!listening) {
    auto ln = TheServer()->Listen(path);
    if (!ln.ok()) std::abort();
    std::thread([ln = *ln] { (void)TheServer()->Serve(ln); }).detach();
    listening = true;
  }
  auto fd = orv::ipc::Dial(path);
  if (!fd.ok()) std::abort();
  if (!orv::ipc::WriteAll(*fd, body).ok()) std::abort();
  orv::ipc::LineReader r(*fd);
  for (size_t i = 0; i < want; ++i) {
    auto line = r.Next(10000);
    if (!line.ok()) std::abort();
    auto v = orv::jsonx::ParseObject(*line);
    if (!v.ok() || !orv::jsonx::Has(*v, "id")) std::abort();
  }
  ::close(*fd);
  return 0;
}
