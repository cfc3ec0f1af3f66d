#include "platform/websocket/permessage_deflate.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace wsgate::platform::websocket {
namespace {

constexpr std::string_view kExtensionName = "permessage-deflate";

// One element of the extension list: a name and its parameters, each with
// its value unquoted. `wellFormed` is false when the element broke the
// grammar; it is then declined whole.
struct Param {
  std::string name;
  std::optional<std::string> value;
};
struct Extension {
  std::string name;
  std::vector<Param> params;
  bool wellFormed = true;
};

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isTokenChar); }

// A cursor over one header value, following RFC 6455 9.1 with the token and
// quoted-string of HTTP.
class ListReader {
 public:
  explicit ListReader(std::string_view text) : text_(text) {}

  bool AtEnd() { skipSpace(); return at_ == text_.size(); }

  // Reads the element at the cursor and moves past its comma.
  Extension ReadElement() {
    Extension extension;
    extension.wellFormed = readElement(extension);
    if (!extension.wellFormed) skipToNextElement();
    return extension;
  }

 private:
  bool readElement(Extension& extension) {
    extension.name = readToken();
    if (extension.name.empty()) return false;
    for (skipSpace(); take(';'); skipSpace()) {
      skipSpace();
      Param param{readToken(), std::nullopt};
      if (param.name.empty()) return false;
      skipSpace();
      if (take('=')) {
        skipSpace();
        std::optional<std::string> value = peek('"') ? readQuoted() : std::optional(readToken());
        // A quoted value must still be a token once unquoted.
        if (!value || !isToken(*value)) return false;
        param.value = std::move(value);
      }
      extension.params.push_back(std::move(param));
    }
    return at_ == text_.size() || take(',');
  }

  std::string readToken() {
    const std::size_t start = at_;
    while (at_ < text_.size() && isTokenChar(text_[at_])) ++at_;
    return std::string(text_.substr(start, at_ - start));
  }

  std::optional<std::string> readQuoted() {
    std::string value;
    for (++at_; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return value;
      }
      if (c == '\\' && ++at_ == text_.size()) break;
      value.push_back(text_[at_]);
    }
    return std::nullopt;
  }

  // Past the next comma outside a quoted string, or to the end.
  void skipToNextElement() {
    bool quoted = false;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (quoted && c == '\\') {
        // The escaped character, unless the value ends here.
        if (at_ < text_.size()) ++at_;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        return;
      }
    }
  }

  void skipSpace() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t')) ++at_;
  }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }
  bool take(char c) {
    if (!peek(c)) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// A window size as RFC 7692 writes it: 8 to 15, no leading zero.
std::optional<int> windowBits(const std::string& value) {
  if (value.empty() || value.size() > 2 || value[0] == '0') return std::nullopt;
  int bits = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits < kMinDeflateWindowBits || bits > kMaxDeflateWindowBits) return std::nullopt;
  return bits;
}

// The agreement for one permessage-deflate offer, or none when it is not valid.
std::optional<DeflateAgreement> agree(const Extension& offer, const DeflatePolicy& policy) {
  if (!offer.wellFormed) return std::nullopt;
  bool seenServerNoContext = false, seenClientNoContext = false, seenServerBits = false, seenClientBits = false;
  int serverBits = kMaxDeflateWindowBits;
  for (const Param& param : offer.params) {
    bool* seen = nullptr;
    if (param.name == "server_no_context_takeover" || param.name == "client_no_context_takeover") {
      // Flags: a value is not allowed.
      if (param.value) return std::nullopt;
      seen = param.name[0] == 's' ? &seenServerNoContext : &seenClientNoContext;
    } else if (param.name == "server_max_window_bits") {
      const auto bits = param.value ? windowBits(*param.value) : std::nullopt;
      if (!bits) return std::nullopt;
      serverBits = *bits;
      seen = &seenServerBits;
    } else if (param.name == "client_max_window_bits") {
      // Without a value the client only says it could take a limit; the
      // server sets none, for it inflates with the largest window.
      if (param.value && !windowBits(*param.value)) return std::nullopt;
      seen = &seenClientBits;
    } else {
      return std::nullopt;
    }
    if (*seen) return std::nullopt;
    *seen = true;
  }
  return DeflateAgreement{std::min(serverBits, policy.windowBits), policy.minBytes};
}

}  // namespace

std::optional<DeflateAgreement> NegotiateDeflate(std::span<const std::string_view> headerValues,
                                                 const DeflatePolicy& policy) {
  for (const std::string_view value : headerValues) {
    ListReader reader(value);
    while (!reader.AtEnd()) {
      const Extension extension = reader.ReadElement();
      if (extension.name != kExtensionName) continue;
      if (auto agreement = agree(extension, policy)) return agreement;
    }
  }
  return std::nullopt;
}

std::string DeflateResponse(const DeflateAgreement& agreement) {
  return fmt::format("{}; server_no_context_takeover; client_no_context_takeover; server_max_window_bits={}",
                     kExtensionName, agreement.windowBits);
}

}  // namespace wsgate::platform::websocket
