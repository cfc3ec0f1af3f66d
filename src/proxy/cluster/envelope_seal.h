#pragma once
// The seal of a cluster's envelopes. With the cluster's secret, each payload
// goes out as "wsg1-hmac <HMAC-SHA256 of the envelope in hex>\n" then the
// envelope, and only a payload whose HMAC verifies is opened: whoever can
// publish on the Redis but has not the secret cannot act on the nodes.
// Without a secret the payload is the envelope itself. Immutable once made:
// safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace wsgate::proxy {

class EnvelopeSeal {
 public:
  explicit EnvelopeSeal(std::optional<std::string> secret);

  // The payload that carries `envelope`.
  std::string Seal(std::string envelope) const;
  // The envelope a payload carries; none when the payload has no seal or its
  // HMAC does not verify. Compared in constant time.
  std::optional<std::string_view> Open(std::string_view payload) const;

 private:
  std::string macHex(std::string_view envelope) const;

  const std::optional<std::string> secret_;
};

}  // namespace wsgate::proxy
