// TLS client streams over a TCP connection: libssl driven directly on the non-blocking socket.
// Verification is on unless the configuration allows an insecure peer; roots come from
// OpenSSL's defaults, so SSL_CERT_FILE and SSL_CERT_DIR apply, in one store the process shares
// (trust.h), and one client context per verify mode serves every stream. The kernel does the record
// layer when it and libssl can (kernel TLS); then the stream offers its socket for splice(2) in
// that direction (Stream::SpliceReadFd, SpliceWriteFd). Otherwise, after a TLS 1.3 handshake,
// the stream opens the server's records itself (libssl keeps writing). A stream's reads and
// writes run on the connection's executor; the TcpStream must outlive nothing (the stream holds
// it).
#pragma once

#include "core/net.h"
#include "core/transport/transport.h"

namespace orv::core {

// Runs the handshake within the caller's time limit (enforced by closing tcp).
asio::awaitable<Result<StreamPtr>> TlsHandshake(std::shared_ptr<TcpStream> tcp, const TlsConfig& c,
                                                const std::string& default_name);

// The protocol the server chose by ALPN on a stream TlsHandshake made ("" when none).
std::string NegotiatedAlpn(const StreamPtr& s);

// Whether handshakes ask for kernel TLS (on by default; it is used only where the kernel and
// libssl offer it). For tests and measurements that compare both ways.
void SetKernelTls(bool on);

// How many client contexts were made in this process (for tests and measurements).
int TlsContextsMade();

// How many times streams TlsHandshake made waited for the socket to read (for tests and
// measurements).
uint64_t TlsReadWaits();

// How many reads streams TlsHandshake made took from their sockets once the handshake was
// done (for tests and measurements).
uint64_t TlsSocketReads();

// How many of the servers' records streams TlsHandshake made opened themselves rather than
// through libssl (TLS 1.3 after the handshake; for tests and measurements).
uint64_t TlsRecordsOpenedHere();

// Which directions of a stream TlsHandshake made the kernel encrypts and decrypts.
struct KernelTlsState {
  bool send = false, recv = false;
};
KernelTlsState KernelTls(const StreamPtr& s);

}  // namespace orv::core
