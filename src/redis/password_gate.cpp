#include "redis/password_gate.h"

#include "redis/error_replies.h"
#include "redis/protocol_commands.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace wsgate::redis {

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

std::optional<Outcome> PasswordGate::Check(Request& request, Client& client) const {
  if (!required_) return std::nullopt;
  if (request.Name == "auth") return auth(request.Args, client);
  if (request.Name == "hello") return hello(request, client);
  if (client.Authenticated || request.Name == "quit") return std::nullopt;
  return sharedReply(ErrNoAuth);
}

std::optional<Outcome> PasswordGate::auth(const Arguments& args, Client& client) const {
  if (args.empty() || args.size() > 2) return sharedReply(ErrWrongArgsNumber);
  const std::string_view user = args.size() == 2 ? std::string_view(*args[0]) : kDefaultUser;
  // A wrong password leaves a connection that had given the right one as it was.
  if (!Admits(user, *args.back())) return sharedReply(ErrWrongPass);
  client.Authenticated = true;
  return okReply();
}

std::optional<Outcome> PasswordGate::hello(Request& request, Client& client) const {
  if (const std::optional<std::size_t> option = FindHelloAuth(request.Args)) {
    if (!Admits(*request.Args[*option + 1], *request.Args[*option + 2])) return sharedReply(ErrWrongPass);
    client.Authenticated = true;
    const auto word = request.Args.begin() + static_cast<std::ptrdiff_t>(*option);
    request.Args.erase(word, word + 3);
    return std::nullopt;
  }
  if (!client.Authenticated) return sharedReply(ErrHelloNoAuth);
  return std::nullopt;
}

}  // namespace wsgate::redis
