#pragma once
// The control port's password. While one is set, a connection runs only the
// rows flagged kAllowedBeforeAuth, and those flagged kAuthOption with the
// option that gives it, until AUTH or that option has given it. The
// refusals are redis-server's, which client libraries recognise. A wrong
// password is logged with the peer and counted, and a connection that gave
// kMaxFailedAuths of them is closed. Read-only after construction but for
// the atomic count: safe from any thread; each check changes only the
// connection record it is given.
#include "redis/client.h"
#include "redis/command_table.h"
#include "redis/outcome.h"
#include "redis/request.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::redis {

// What AUTH, and HELLO's AUTH option, answer while no password is set.
extern const ErrorReply ErrAuthWithoutPassword;

// Wrong passwords one connection may give: its last ends it, so that one
// connection cannot go on guessing.
inline constexpr unsigned kMaxFailedAuths = 10;

class PasswordGate {
 public:
  // No password: every command passes as if there were no gate.
  explicit PasswordGate(const std::optional<std::string>& password);

  // The gate's refusal of `request` for a row with `flags`, or nothing when
  // it runs on. A request for a kAuthOption row whose option was right runs
  // on without the option, and has authenticated the connection.
  std::optional<Outcome> Admit(CommandFlags flags, Request& request, Client& client) const;
  // AUTH [username] password: the answer of the AUTH row.
  Call Auth(const Arguments& args, Client& client) const;
  // Wrong passwords given since the start, on every connection.
  std::uint64_t FailedAuths() const { return failedAuths_.load(std::memory_order_relaxed); }

 private:
  using Digest = std::array<unsigned char, 32>;

  // Whether `user` and `password` are the default user and the password, in
  // a time that tells nothing of the password.
  bool Admits(std::string_view user, std::string_view password) const;
  // Authenticates the connection with `user` and `password`: the refusal,
  // or nothing once the connection has given the password.
  std::optional<Outcome> authenticate(std::string_view user, std::string_view password, Client& client) const;
  std::optional<Outcome> authOption(Request& request, Client& client) const;

  // Set when a password is: connections that have not given it are refused.
  bool required_ = false;
  // The password's digest alone is kept: both sides of a comparison are
  // digests of the same length. None when it could not be made, which
  // admits nobody.
  std::optional<Digest> digest_;
  mutable std::atomic<std::uint64_t> failedAuths_{0};
};

}  // namespace wsgate::redis
