/*
 * Runs the server's half of a TLS handshake whose bytes are carried in TDS packets. handshake
 * gives OpenSSL two memory BIOs in place of a socket: each message from the client is written into
 * one, and sendPending takes what OpenSSL put into the other and frames it for the channel. When
 * the handshake is done the session is moved onto the socket's descriptor. makeContext has to come
 * first, since the session is made from its context. Failures return null with the reason in
 * `error`, the session or context having been freed.
 */
#include "tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <vector>

namespace standin::tls {

namespace {

// Takes the oldest queued OpenSSL error and clears the rest, so that a later failure does not
// report a stale one. The fallback serves when the queue is empty.
std::string lastError(const char* fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char text[256] = {0};
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

// What the handshake wrote, in PRELOGIN packets of at most 4096 bytes.
void sendPending(tds::Channel& ch, BIO* out) {
  std::vector<uint8_t> data(static_cast<size_t>(BIO_pending(out)));
  if (data.empty()) return;
  const int n = BIO_read(out, data.data(), static_cast<int>(data.size()));
  if (n <= 0) return;
  data.resize(static_cast<size_t>(n));
  // Leaves room for the eight-byte packet header: 5000 bytes go out as 4088 and then 912, and only
  // the second packet has the end-of-message status 0x01.
  constexpr size_t kPayload = 4096 - 8;
  uint8_t id = 1;
  for (size_t at = 0; at < data.size(); at += kPayload) {
    const size_t len = std::min(kPayload, data.size() - at);
    const bool last = at + len >= data.size();
    tds::Response::writePacket(&ch, tds::kPrelogin, last ? 0x01 : 0x00, data.data() + at, len, id++);
  }
}

}  // namespace

SSL_CTX* makeContext(const std::string& certFile, const std::string& keyFile, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) {
    error = lastError("no TLS context");
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  // A client that closes the socket without a closing alert has simply left.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET | SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
    error = "cannot use the certificate " + certFile + ": " + lastError("unreadable");
  } else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    error = "cannot use the key " + keyFile + ": " + lastError("unreadable");
  } else if (SSL_CTX_check_private_key(ctx) != 1) {
    error = "the key " + keyFile + " does not belong to the certificate " + certFile;
  } else {
    return ctx;
  }
  SSL_CTX_free(ctx);
  return nullptr;
}

void freeContext(SSL_CTX* ctx) { SSL_CTX_free(ctx); }

SSL* handshake(tds::Channel& ch, SSL_CTX* ctx, std::string& error) {
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    error = lastError("no TLS session");
    return nullptr;
  }
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);  // the session owns both
  SSL_set_accept_state(ssl);
  try {
    while (true) {
      const int r = SSL_do_handshake(ssl);
      // Sent before the result is looked at, because the last handshake message and a failure's
      // alert are also waiting in `out`.
      sendPending(ch, out);
      if (r == 1) break;
      if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
        error = lastError("the handshake failed");
        SSL_free(ssl);
        return nullptr;
      }
      tds::Message m;
      if (!tds::readMessage(ch, m)) {
        error = "the client left during the handshake";
        SSL_free(ssl);
        return nullptr;
      }
      if (m.type != tds::kPrelogin) {
        error = "a packet of type " + std::to_string(m.type) + " during the handshake";
        SSL_free(ssl);
        return nullptr;
      }
      if (!m.data.empty()) BIO_write(in, m.data.data(), static_cast<int>(m.data.size()));
    }
  } catch (const std::exception& e) {
    error = std::string("the handshake broke off: ") + e.what();
    SSL_free(ssl);
    return nullptr;
  }
  // From here the records travel on the socket itself.
  SSL_set_fd(ssl, ch.fd());
  return ssl;
}

}  // namespace standin::tls
