// The TLS 1.3 client's parsers of server bytes: handshake framing, ServerHello, encrypted
// extensions, certificates (plain and compressed) and delegated credentials, record opening, the
// hello summary and the ML-KEM share of a server; for TLS 1.2, the certificate list, the key
// exchange, the checks of a ServerHello and records under a GCM suite.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/transport/tls13/delegated.h"
#include "core/transport/tls13/hello.h"
#include "core/transport/tls13/mlkem.h"
#include "core/transport/tls13/record.h"
#include "core/transport/tls13/tls12.h"

using namespace orv::core::tls13;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0: {
      HandshakeBuffer b;
      b.Add(in);
      bool bad = false;
      for (int i = 0; i < 64; ++i)
        if (!b.Next(&bad, 1 << 12)) break;
      break;
    }
    case 1:
      (void)ParseServerHello(in);
      break;
    case 2:
      (void)ParseEncryptedExtensions(in);
      break;
    case 3: {
      Bytes dc;
      if (ParseCertificate(in, &dc).ok() && !dc.empty()) (void)ParseDelegatedCredential(dc);
      break;
    }
    case 4: {
      auto body = DecompressCertificate(in, {1, 2, 3});
      if (body.ok()) (void)ParseCertificate(*body);
      break;
    }
    case 5: {
      // A record under a fixed secret: opening must fail cleanly on any bytes.
      static const Suite s = *FindSuite(0x1303);
      RecordCipher c(s, Bytes(32, 7));
      if (in.size() < 5) break;
      Bytes body(in.begin() + 5, in.end());
      uint8_t type = 0;
      (void)c.Open(in.first(5), body, &type);
      (void)SummariseHello(in.subspan(5));
      break;
    }
    case 6: {
      // A server's hybrid share: any ciphertext decapsulates (to the rejection secret if it
      // was not made for our key), any key is checked before use.
      static const mlkem::KeyPair kp = *mlkem::KeyGen(Bytes(32, 1), Bytes(32, 2));
      if (in.size() >= mlkem::kCiphertextSize)
        (void)mlkem::Decaps(kp.decapsulation_key, in.first(mlkem::kCiphertextSize));
      (void)mlkem::Encaps(in.first(std::min(in.size(), mlkem::kEncapsulationKeySize)),
                          Bytes(32, 3));
      break;
    }
    case 7: {
      (void)ParseCertificate12(in);
      (void)ParseServerKeyExchange(in);
      static const ClientHello hello = [] {
        Shape shape = Resolve("chrome");
        HelloParams p;
        p.server_name = "fuzz.test";
        return BuildClientHello(shape, p);
      }();
      auto sh = ParseServerHello(in);
      if (sh.ok()) (void)CheckServerHello12(*sh, hello);
      static const Suite12 gcm = *FindSuite12(0xc02b);
      RecordCipher c = RecordCipher::Tls12(gcm, Bytes(16, 7), Bytes(4, 9));
      if (in.size() < 5) break;
      Bytes body(in.begin() + 5, in.end());
      uint8_t type = 0;
      (void)c.Open(in.first(5), body, &type);
      break;
    }
  }
  return 0;
}
