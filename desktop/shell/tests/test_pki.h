// A throw-away CA and a server certificate for "localhost" and 127.0.0.1, made with openssl
// for tests of HTTPS against local servers.
#pragma once

#include <cstdlib>
#include <string>

namespace orv::shell::testing {

struct Pki {
  std::string ca, cert, key;  // file paths
};

inline bool make_pki(const std::string& dir, Pki* out) {
  std::string cmd =
      "cd '" + dir +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
      "-subj /CN=orv-test-ca -keyout ca.key -out ca.pem >/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost "
      "-keyout server.key -out server.csr >/dev/null 2>&1 && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.pem >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return false;
  *out = Pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  return true;
}

}  // namespace orv::shell::testing
