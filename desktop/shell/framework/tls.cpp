/*
 * Test-hook builds point the session's TLS database at the CA file in ORV_TEST_CA_FILE; an unset
 * variable or unreadable file leaves it unchanged.
 */
#include "framework/tls.h"

#include <cstdlib>

namespace orv::fw {

void apply_tls_settings(SoupSession* session) {
#ifdef ORV_TEST_HOOKS
  const char* ca = std::getenv("ORV_TEST_CA_FILE");
  if (!ca || !*ca) return;
  GError* err = nullptr;
  GTlsDatabase* db = g_tls_file_database_new(ca, &err);
  if (!db) {
    g_error_free(err);
    return;
  }
  soup_session_set_tls_database(session, db);
  g_object_unref(db);
#else
  (void)session;
#endif
}

}  // namespace orv::fw
