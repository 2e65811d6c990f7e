#include "server/tls_context.h"

#include <openssl/ssl.h>

#include <string>
#include <string_view>

#include "base/file.h"
#include "base/secret.h"

namespace server {
namespace {

using boost::system::error_code;

// ALPN wire format; h2 first, so that a client offering both gets HTTP/2.
constexpr std::string_view kAlpn = "\x02h2\x08http/1.1";

int selectAlpn(SSL*, const unsigned char** out, unsigned char* outLen, const unsigned char* in, unsigned inLen, void*) {
  unsigned char* selected = nullptr;
  unsigned char selectedLen = 0;
  // SSL_select_next_proto picks the first entry of its first list that the second holds:
  // our list goes first, so the server's preference wins.
  int rv = SSL_select_next_proto(&selected, &selectedLen, reinterpret_cast<const unsigned char*>(kAlpn.data()),
                                 static_cast<unsigned>(kAlpn.size()), in, inLen);
  if (rv != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  *outLen = selectedLen;
  return SSL_TLSEXT_ERR_OK;
}

std::string openSslReason(const error_code& ec) {
  std::string text = ec.message();
  return text.empty() ? "invalid PEM data" : text;
}

// The intermediate profile that current browsers and TLS scanners agree on for TLS 1.2.
const std::string kModernCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

}  // namespace

base::Expected<std::unique_ptr<net::ssl::context>> MakeTlsContext(const ServerOptions& options) {
  auto cert = base::ReadFile(options.certFile);
  if (!cert) return std::unexpected(cert.error());
  auto keyText = base::ReadFile(options.keyFile);
  if (!keyText) return std::unexpected(keyText.error());
  base::Secret key(std::move(*keyText));

  std::unique_ptr<net::ssl::context> ctx;
  try {
    ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return base::Fail(std::string("tls: ") + e.what());
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  const std::string& ciphers = options.tlsCiphers.empty() ? kModernCiphers : options.tlsCiphers;
  if (SSL_CTX_set_cipher_list(native, ciphers.c_str()) != 1)
    return base::Fail("tls: no usable cipher in the list " + ciphers);
  error_code ec;
  // An encrypted key would otherwise make OpenSSL prompt on the terminal.
  ctx->set_password_callback([](size_t, net::ssl::context::password_purpose) { return std::string(); }, ec);
  ctx->use_certificate_chain(net::buffer(*cert), ec);
  if (ec) return base::Fail("tls: load certificate " + options.certFile + ": " + openSslReason(ec));
  ctx->use_private_key(net::buffer(*key), net::ssl::context::pem, ec);
  if (ec) return base::Fail("tls: load private key " + options.keyFile + ": " + openSslReason(ec));
  if (SSL_CTX_check_private_key(native) != 1) return base::Fail("tls: private key does not match public key");
  SSL_CTX_set_alpn_select_cb(native, selectAlpn, nullptr);
  return ctx;
}

}  // namespace server
