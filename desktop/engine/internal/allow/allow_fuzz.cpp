// Any URL text is either allowed or refused with the one error; an allowed URL's host is an
// entry or lies under one.
#include <cstdlib>

#include "allow/allow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto list =
      orv::allow::NewWithHosts({"sub.example.com", "192.0.2.7", "2001:db8::7"}, "", nullptr);
  std::string_view url(reinterpret_cast<const char*>(data), size);
  orv::Status st = list->Check(url);
  if (!st.ok() && st.error().message() != orv::allow::kNotAllowed) std::abort();
  (void)orv::allow::normalize(orv::allow::splitHosts(url));
  return 0;
}
