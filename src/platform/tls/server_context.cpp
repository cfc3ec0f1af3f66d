#include "platform/tls/server_context.h"

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <system_error>

namespace wsgate::platform::tls {

namespace {

// The first error OpenSSL queued is the cause; the later ones only say where it surfaced.
std::string openSslReason() {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return "unknown error";
  // A file that cannot be opened is an errno, which OpenSSL has no text for.
  if (ERR_SYSTEM_ERROR(first)) return std::generic_category().message(ERR_GET_REASON(first));
  const char* reason = ERR_reason_error_string(first);
  return reason ? reason : fmt::format("error {:#x}", first);
}

LoadedContext failed(std::string_view setting, const std::string& file) {
  return {nullptr, fmt::format("{} \"{}\": {}", setting, file, openSslReason())};
}

}  // namespace

LoadedContext LoadServerContext(const std::string& certificateChainFile, const std::string& privateKeyFile) {
  ERR_clear_error();
  auto context = std::make_shared<Context>(Context::tls_server);
  SSL_CTX* native = context->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_use_certificate_chain_file(native, certificateChainFile.c_str()) != 1)
    return failed("tls_cert_file", certificateChainFile);
  if (SSL_CTX_use_PrivateKey_file(native, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return failed("tls_key_file", privateKeyFile);
  // Loading the key checks it against the certificate already; this catches a chain without one.
  if (SSL_CTX_check_private_key(native) != 1) return failed("tls_key_file", privateKeyFile);
  return {std::move(context), {}};
}

}  // namespace wsgate::platform::tls
