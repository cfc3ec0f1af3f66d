#pragma once
// The control port's password. While one is set, a connection runs nothing
// but AUTH, HELLO and QUIT until AUTH or HELLO's AUTH option has given it,
// and the refusals are redis-server's, which client libraries recognise.
#include "redis/client.h"
#include "redis/outcome.h"
#include "redis/request.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::redis {

class PasswordGate {
 public:
  // No password: every command passes as if there were no gate.
  explicit PasswordGate(const std::optional<std::string>& password);

  // The gate's own answer to `request`: AUTH's, or a refusal. Nothing when
  // the command runs on; a HELLO whose AUTH option was right runs on without
  // the option, and has authenticated the connection.
  std::optional<Outcome> Check(Request& request, Client& client) const;

 private:
  using Digest = std::array<unsigned char, 32>;

  // Whether `user` and `password` are the default user and the password, in
  // a time that tells nothing of the password.
  bool Admits(std::string_view user, std::string_view password) const;
  std::optional<Outcome> auth(const Arguments& args, Client& client) const;
  std::optional<Outcome> hello(Request& request, Client& client) const;

  // Set when a password is: connections that have not given it are refused.
  bool required_ = false;
  // The password's digest alone is kept: both sides of a comparison are
  // digests of the same length. None when it could not be made, which
  // admits nobody.
  std::optional<Digest> digest_;
};

}  // namespace wsgate::redis
