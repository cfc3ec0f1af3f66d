// The client token check against each key type: a token signed by libjwt
// with the matching private key is taken, and each known forgery or
// out-of-place token is refused with its status and reason.
#include "proxy/config/token_keys.h"
#include "proxy/websocket/token_verifier.h"

#include <jwt.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace wsgate::proxy {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;
const std::string kSecret = "0123456789abcdef0123456789abcdef-test";

std::string readData(const std::string& name) {
  std::ifstream file(std::string(WSGATE_TEST_DATA) + "/" + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// A token over `claims` (JSON) with `algorithm` and `key`; JWT_ALG_NONE signs nothing.
std::string sign(jwt_alg_t algorithm, const std::string& key, const std::string& claims) {
  jwt_t* jwt = nullptr;
  EXPECT_EQ(jwt_new(&jwt), 0);
  EXPECT_EQ(jwt_add_grants_json(jwt, claims.c_str()), 0) << claims;
  EXPECT_EQ(jwt_set_alg(jwt, algorithm, key.empty() ? nullptr : reinterpret_cast<const unsigned char*>(key.data()),
                        static_cast<int>(key.size())),
            0);
  char* encoded = jwt_encode_str(jwt);
  std::string token = encoded ? encoded : "";
  std::free(encoded);
  jwt_free(jwt);
  return token;
}

std::string claims(const std::string& more = "") {
  return "{\"sub\":\"user-7\",\"exp\":" + std::to_string(kNow + 60) + more + "}";
}

struct KeyType {
  const char* name;
  TokenAlgorithm algorithm;
  jwt_alg_t libraryAlgorithm;
  std::string verifyKey;  // the secret or the public key's PEM
  std::string signKey;    // the secret or the private key's PEM
};

struct TokenCase {
  const char* name;
  std::string token;
  unsigned status;  // 0: taken
  std::string_view reason;
};

std::vector<KeyType> keyTypes() {
  return {{"HS256", TokenAlgorithm::HS256, JWT_ALG_HS256, kSecret, kSecret},
          {"RS256", TokenAlgorithm::RS256, JWT_ALG_RS256, readData("token_rsa_public.pem"),
           readData("token_rsa_private.pem")},
          {"ES256", TokenAlgorithm::ES256, JWT_ALG_ES256, readData("token_ec_public.pem"),
           readData("token_ec_private.pem")}};
}

std::vector<TokenCase> tokenCases(const KeyType& key) {
  const auto good = [&](const std::string& body) { return sign(key.libraryAlgorithm, key.signKey, body); };
  std::string tampered = good(claims());
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  const std::string otherSecret = "another secret of at least thirty-two bytes";
  std::string forgedSigner = key.algorithm == TokenAlgorithm::HS256 ? otherSecret : readData("token_rsa_private.pem");
  const jwt_alg_t forgedAlgorithm = key.algorithm == TokenAlgorithm::ES256 ? JWT_ALG_RS256 : key.libraryAlgorithm;
  std::string forged = key.algorithm == TokenAlgorithm::RS256
                           ? sign(JWT_ALG_HS256, otherSecret, claims())  // any HS256 is refused for an RSA key
                           : sign(forgedAlgorithm, forgedSigner, claims());
  return {
      {"valid", good(claims()), 0, ""},
      {"valid with nbf and iat in the leeway", good(claims(",\"nbf\":" + std::to_string(kNow + 4) +
                                                           ",\"iat\":" + std::to_string(kNow + 4))),
       0, ""},
      {"expired", good("{\"sub\":\"user-7\",\"exp\":" + std::to_string(kNow - 5) + "}"), 401, "token expired"},
      {"expired within the leeway",
       good("{\"sub\":\"user-7\",\"exp\":" + std::to_string(kNow - 4) + "}"), 0, ""},
      {"no exp", good("{\"sub\":\"user-7\"}"), 401, "token has no exp"},
      {"exp as text", good("{\"sub\":\"user-7\",\"exp\":\"soon\"}"), 401, "token has no exp"},
      {"not yet valid", good(claims(",\"nbf\":" + std::to_string(kNow + 30))), 401, "token not yet valid"},
      {"issued in the future", good(claims(",\"iat\":" + std::to_string(kNow + 30))), 401, "token not yet valid"},
      {"nbf as text", good(claims(",\"nbf\":\"now\"")), 401, "malformed token"},
      {"bad signature", tampered, 401, "bad token signature"},
      {"signed with another key", forged, 401,
       key.algorithm == TokenAlgorithm::HS256 ? "bad token signature" : "token algorithm not accepted"},
      {"alg none", sign(JWT_ALG_NONE, "", claims()), 401, "token algorithm not accepted"},
      {"HS256 over the RSA public key's bytes", sign(JWT_ALG_HS256, readData("token_rsa_public.pem"), claims()),
       401, key.algorithm == TokenAlgorithm::HS256 ? "bad token signature" : "token algorithm not accepted"},
      {"HS256 over the EC public key's bytes", sign(JWT_ALG_HS256, readData("token_ec_public.pem"), claims()), 401,
       key.algorithm == TokenAlgorithm::HS256 ? "bad token signature" : "token algorithm not accepted"},
      {"missing sub", good("{\"exp\":" + std::to_string(kNow + 60) + "}"), 401, "token has no sub"},
      {"empty sub", good("{\"sub\":\"\",\"exp\":" + std::to_string(kNow + 60) + "}"), 401, "token has no sub"},
      {"sub as a number", good("{\"sub\":7,\"exp\":" + std::to_string(kNow + 60) + "}"), 401, "token has no sub"},
      {"empty", "", 401, "missing token"},
      {"garbage", "not a token", 401, "malformed token"},
      {"two parts", "eyJhbGciOiJIUzI1NiJ9.e30", 401, "malformed token"},
      {"bad base64", "!!!.???.***", 401, "malformed token"},
      {"huge", std::string(100'000, 'a'), 401, "malformed token"},
      {"a NUL inside", good(claims()) + std::string(1, '\0') + "x", 401, "malformed token"},
  };
}

TEST(TokenVerifier, EachKeyTypeTakesItsOwnTokensAndRefusesTheKnownAttacks) {
  for (const KeyType& key : keyTypes()) {
    ASSERT_FALSE(key.verifyKey.empty()) << key.name << ": test data missing";
    const TokenVerifier verifier(key.algorithm, key.verifyKey, std::nullopt, std::nullopt);
    for (const TokenCase& test : tokenCases(key)) {
      const TokenCheck check = verifier.Verify(test.token, kNow);
      if (test.status == 0) {
        ASSERT_TRUE(std::holds_alternative<VerifiedToken>(check))
            << key.name << " " << test.name << ": " << std::get<TokenRefusal>(check).reason;
        EXPECT_EQ(std::get<VerifiedToken>(check).subject, "user-7") << key.name << " " << test.name;
      } else {
        ASSERT_TRUE(std::holds_alternative<TokenRefusal>(check)) << key.name << " " << test.name;
        EXPECT_EQ(std::get<TokenRefusal>(check).status, test.status) << key.name << " " << test.name;
        EXPECT_EQ(std::get<TokenRefusal>(check).reason, test.reason) << key.name << " " << test.name;
      }
    }
  }
}

TEST(TokenVerifier, AudienceAndIssuerMustMatchWhenConfigured) {
  const TokenVerifier verifier(TokenAlgorithm::HS256, kSecret, "wsgate", "https://app.example");
  const std::string iss = ",\"iss\":\"https://app.example\"";
  struct Case {
    std::string more;
    unsigned status;
    std::string_view reason;
  };
  const std::vector<Case> cases = {
      {",\"aud\":\"wsgate\"" + iss, 0, ""},
      {",\"aud\":[\"other\",\"wsgate\"]" + iss, 0, ""},
      {",\"aud\":[\"wsgate\"]" + iss, 0, ""},
      {",\"aud\":\"other\"" + iss, 403, "wrong token audience"},
      {",\"aud\":\"wsgate2\"" + iss, 403, "wrong token audience"},
      {",\"aud\":[\"xwsgate\",\"wsgatex\"]" + iss, 403, "wrong token audience"},
      {",\"aud\":[\"a\\\"wsgate\\\"\"]" + iss, 403, "wrong token audience"},
      {",\"aud\":{\"x\":\"wsgate\"}" + iss, 403, "wrong token audience"},
      {iss, 403, "wrong token audience"},
      {",\"aud\":\"wsgate\",\"iss\":\"https://evil.example\"", 403, "wrong token issuer"},
      {",\"aud\":\"wsgate\"", 403, "wrong token issuer"},
  };
  for (const Case& test : cases) {
    const TokenCheck check = verifier.Verify(sign(JWT_ALG_HS256, kSecret, claims(test.more)), kNow);
    if (test.status == 0) {
      ASSERT_TRUE(std::holds_alternative<VerifiedToken>(check)) << test.more;
      EXPECT_NE(std::get<VerifiedToken>(check).claims.find("\"sub\":\"user-7\""), std::string::npos);
    } else {
      ASSERT_TRUE(std::holds_alternative<TokenRefusal>(check)) << test.more;
      EXPECT_EQ(std::get<TokenRefusal>(check).status, test.status) << test.more;
      EXPECT_EQ(std::get<TokenRefusal>(check).reason, test.reason) << test.more;
    }
  }
}

TEST(TokenKeys, SecretsAndPublicKeysAreCheckedWhenRead) {
  struct Case {
    bool publicKey;
    std::string text;
    std::string error;  // empty: taken
  };
  const std::string data = WSGATE_TEST_DATA;
  {
    std::ofstream(::testing::TempDir() + "/secret.txt") << kSecret << "\n";
    std::ofstream(::testing::TempDir() + "/short.txt") << "short\n";
  }
  const std::vector<Case> cases = {
      {false, kSecret, ""},
      {false, "file:" + ::testing::TempDir() + "/secret.txt", ""},
      {false, "too short", "client_token_secret: the secret is shorter than 32 bytes"},
      {false, "file:" + ::testing::TempDir() + "/short.txt", "client_token_secret: the secret is shorter than 32 bytes"},
      {false, "file:/nonexistent/secret", "client_token_secret: cannot read \"/nonexistent/secret\""},
      {true, data + "/token_rsa_public.pem", ""},
      {true, data + "/token_ec_public.pem", ""},
      {true, data + "/token_rsa_private.pem", "client_token_public_key: \"" + data +
                                                  "/token_rsa_private.pem\" holds no PEM public key"},
      {true, data + "/token_rsa1024_public.pem",
       "client_token_public_key: the RSA key in \"" + data + "/token_rsa1024_public.pem\" has fewer than 2048 bits"},
      {true, data + "/token_ec384_public.pem",
       "client_token_public_key: the EC key in \"" + data + "/token_ec384_public.pem\" is not on P-256"},
      {true, "/nonexistent.pem", "client_token_public_key: cannot read \"/nonexistent.pem\""},
  };
  for (const Case& test : cases) {
    SettingError error;
    if (test.publicKey) {
      PublicKeyFile key;
      error = TokenPublicKey{}.Parse("client_token_public_key", test.text, key);
      if (!error) {
        EXPECT_EQ(key.algorithm,
                  test.text.find("_ec_") != std::string::npos ? TokenAlgorithm::ES256 : TokenAlgorithm::RS256);
      }
    } else {
      std::string secret;
      error = TokenSecret{}.Parse("client_token_secret", test.text, secret);
      if (!error) {
        EXPECT_EQ(secret, kSecret);
      }
    }
    EXPECT_EQ(error.value_or(""), test.error) << test.text;
  }
}

}  // namespace
}  // namespace wsgate::proxy
