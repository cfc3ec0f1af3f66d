#include "redis/password_gate.h"

#include "platform/logger.h"
#include "redis/error_replies.h"
#include "redis/protocol_commands.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace wsgate::redis {

const ErrorReply ErrAuthWithoutPassword("ERR",
                                        "AUTH <password> called without any password configured for the default "
                                        "user. Are you sure your configuration is correct?");

namespace {

// The one user name redis-server has without an ACL file.
constexpr std::string_view kDefaultUser = "default";

const ErrorReply ErrNoAuth("NOAUTH", "Authentication required.");
const ErrorReply ErrHelloNoAuth("NOAUTH",
                                "HELLO must be called with the client already authenticated, otherwise the "
                                "HELLO <proto> AUTH <user> <pass> option can be used to authenticate the client and "
                                "select the RESP protocol version at the same time");
const ErrorReply ErrWrongPass("WRONGPASS", "invalid username-password pair or user is disabled.");

std::optional<std::array<unsigned char, 32>> sha256(std::string_view text) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

PasswordGate::PasswordGate(const std::optional<std::string>& password) : required_(password.has_value()) {
  if (password) digest_ = sha256(*password);
}

bool PasswordGate::Admits(std::string_view user, std::string_view password) const {
  const std::optional<Digest> given = sha256(password);
  if (!given || !digest_) return false;
  const bool samePassword = CRYPTO_memcmp(given->data(), digest_->data(), given->size()) == 0;
  return samePassword && user == kDefaultUser;
}

std::optional<Outcome> PasswordGate::authenticate(std::string_view user, std::string_view password,
                                                  Client& client) const {
  if (Admits(user, password)) {
    client.Authenticated = true;
    return std::nullopt;
  }
  // A wrong password leaves a connection that had given the right one as it was.
  failedAuths_.fetch_add(1, std::memory_order_relaxed);
  ++client.FailedAuths;
  WSGATE_LOG_PEER(Warn, client.Host, "{} gave a wrong password, {} of {} before the connection is closed", client.Host,
                  client.FailedAuths, kMaxFailedAuths);
  Outcome refused = sharedReply(ErrWrongPass);
  refused.endsConnection = client.FailedAuths >= kMaxFailedAuths;
  return refused;
}

std::optional<Outcome> PasswordGate::Admit(CommandFlags flags, Request& request, Client& client) const {
  if (!required_) return std::nullopt;
  if (flags & kAuthOption) return authOption(request, client);
  if (client.Authenticated || (flags & kAllowedBeforeAuth)) return std::nullopt;
  return sharedReply(ErrNoAuth);
}

Call PasswordGate::Auth(const Arguments& args, Client& client) const {
  if (!required_) return readyCall(sharedReply(ErrAuthWithoutPassword));
  if (args.empty()) return sharedReply(ErrWrongArgsNumber);
  const std::string_view user = args.size() == 2 ? std::string_view(*args[0]) : kDefaultUser;
  if (std::optional<Outcome> refused = authenticate(user, *args.back(), client)) return std::move(*refused);
  return okReply();
}

std::optional<Outcome> PasswordGate::authOption(Request& request, Client& client) const {
  if (const std::optional<std::size_t> option = FindHelloAuth(request.Args)) {
    if (std::optional<Outcome> refused =
            authenticate(*request.Args[*option + 1], *request.Args[*option + 2], client)) {
      return refused;
    }
    const auto word = request.Args.begin() + static_cast<std::ptrdiff_t>(*option);
    request.Args.erase(word, word + 3);
    return std::nullopt;
  }
  if (!client.Authenticated) return sharedReply(ErrHelloNoAuth);
  return std::nullopt;
}

}  // namespace wsgate::redis
