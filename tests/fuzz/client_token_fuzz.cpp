// The client token check on arbitrary input, twice: the bytes as a token,
// which must be refused with 401 unless they happen to be one signed with
// the secret; and the bytes as the payload of a token that is correctly
// signed, so that every claim check sees arbitrary JSON. A taken token
// always has a non-empty sub and a claim set; a refusal is 401 or 403 with
// one of the fixed reasons, which never hold the input. The query without its token keeps
// no pair whose key decodes to "token". The bytes as a JSON array of group
// names: what is read, written back as JSON, reads the same.
#include "fuzz_check.h"
#include "platform/json.h"
#include "platform/json_string_array.h"
#include "platform/utf8.h"
#include "proxy/client/query.h"
#include "proxy/websocket/token_verifier.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace wsgate;
using fuzz::Require;

const std::string kSecret = "a fuzzing secret of thirty-two bytes or more";
constexpr std::int64_t kNow = 1'800'000'000;

std::string base64Url(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string signedToken(std::string_view payload) {
  const std::string input = base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(payload);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  HMAC(EVP_sha256(), kSecret.data(), static_cast<int>(kSecret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &macLength);
  return input + "." + base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLength));
}

void checkOutcome(const proxy::TokenCheck& check, std::string_view input) {
  if (const auto* taken = std::get_if<proxy::VerifiedToken>(&check)) {
    Require(!taken->subject.empty(), "a token without sub was taken");
    Require(taken->claims.starts_with('{'), "the claims of a taken token are no JSON object");
    return;
  }
  const auto& refusal = std::get<proxy::TokenRefusal>(check);
  Require(refusal.status == 401 || refusal.status == 403, "a refusal with another status");
  Require(!refusal.reason.empty(), "a refusal without a reason");
  // A fixed text, so it can never hold what the peer sent.
  static const std::set<std::string_view> kReasons = {
      "missing token",        "malformed token",     "token algorithm not accepted", "bad token signature",
      "token has no exp",     "token expired",       "token not yet valid",          "token has no sub",
      "wrong token audience", "wrong token issuer"};
  Require(kReasons.contains(refusal.reason), "a refusal reason that is not one of the fixed texts");
}

void checkStringArray(std::string_view input) {
  const std::optional<platform::json::StringArray> read = platform::json::ReadStringArray(input);
  if (!read) return;
  Require(input.find('[') != std::string_view::npos, "an array read without a bracket");
  std::string written = "[";
  std::vector<std::string> expected;
  for (const std::string& text : read->strings) {
    // The writer replaces bytes that are no UTF-8, so only the others come back whole.
    if (!platform::IsValidUtf8(text)) continue;
    if (!expected.empty()) written += ',';
    platform::json::AppendString(written, text);
    expected.push_back(text);
  }
  written += "]";
  const std::optional<platform::json::StringArray> again = platform::json::ReadStringArray(written);
  Require(again.has_value(), "the written array does not read");
  Require(again->others == 0 && again->strings == expected, "the written array reads otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const proxy::TokenVerifier verifier(proxy::TokenAlgorithm::HS256, kSecret, "wsgate", "issuer");
  checkOutcome(verifier.Verify(input, kNow), input);
  checkOutcome(verifier.Verify(signedToken(input), kNow), input);

  checkStringArray(input);

  const std::string kept = proxy::WithoutQueryKey(input, "token");
  Require(proxy::ParseQuery(kept).values.count("token") == 0, "a token pair is left in the query");
  Require(kept.size() <= input.size(), "the query grew");
  return 0;
}
