// TLS set-up shared by the framework's HTTPS clients. Main loop only.
#pragma once

#include <libsoup/soup.h>

namespace orv::fw {

// Builds with test hooks trust the CA file named by ORV_TEST_CA_FILE as well as the
// system's; release builds carry no such hook and use the system's trust alone.
void apply_tls_settings(SoupSession* session);

}  // namespace orv::fw
