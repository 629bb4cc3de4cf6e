// TDS's TLS on the server's side: the handshake travels inside PRELOGIN
// packets, then the records go on the socket as they are ([MS-TDS] 2.2.6.5,
// 3.3.5.2).
#pragma once

#include <string>

#include "tds.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace standin::tls {

// A context for the certificate chain and key files (PEM); null with `error`.
// TLS 1.2 at most: with 1.3 the server would send records after its side of
// the handshake is done, which no TDS 7 client reads inside PRELOGIN packets.
SSL_CTX* makeContext(const std::string& certFile, const std::string& keyFile, std::string& error);
void freeContext(SSL_CTX* ctx);

// Answers the client's handshake, packet by packet; the connection ready for
// records, or null with `error` (the client refused the certificate, or left).
SSL* handshake(tds::Channel& ch, SSL_CTX* ctx, std::string& error);

}  // namespace standin::tls
