#include "proxy/cluster/envelope.h"
#include "proxy/cluster/envelope_seal.h"

#include <gtest/gtest.h>

#include <string>

namespace wsgate::proxy {
namespace {

using namespace std::string_literals;

const std::string kSecret(32, 'k');
const std::string kEnvelope = "wsg1 set n1 1\nuhi";
// HMAC-SHA256 of kEnvelope under kSecret, as any HMAC implementation gives it.
const std::string kMac = "e216e6e01bb1617c8c5c0b03f848bec6f58d2ea75cdac6b40c3403eb1ed05642";

TEST(ClusterSeal, WithoutASecretTheEnvelopeGoesAsItIs) {
  const EnvelopeSeal open(std::nullopt);
  EXPECT_EQ(open.Seal(kEnvelope), kEnvelope);
  EXPECT_EQ(open.Open(kEnvelope), kEnvelope);
  // A sealed payload is no envelope to a node without the secret.
  EXPECT_FALSE(DecodeEnvelope(*open.Open(EnvelopeSeal(kSecret).Seal(kEnvelope))));
}

TEST(ClusterSeal, TheSealIsTheHmacOfTheEnvelopeInFront) {
  const EnvelopeSeal seal(kSecret);
  const std::string payload = seal.Seal(kEnvelope);
  EXPECT_EQ(payload, "wsg1-hmac " + kMac + "\n" + kEnvelope);
  EXPECT_EQ(seal.Open(payload), kEnvelope);
  for (const std::string& envelope : {""s, "\0\n\xff"s, std::string(100000, 'x'), "wsg1-hmac " + kMac + "\n"}) {
    EXPECT_EQ(seal.Open(seal.Seal(envelope)), envelope);
  }
}

TEST(ClusterSeal, WhatDoesNotVerifyIsRefused) {
  const EnvelopeSeal seal(kSecret);
  const std::string sealed = seal.Seal(kEnvelope);
  std::string flippedBody = sealed;
  flippedBody.back() ^= 1;
  std::string flippedMac = sealed;
  flippedMac[12] = flippedMac[12] == '0' ? '1' : '0';
  std::string upperMac = sealed;
  for (std::size_t i = 10; i < 74; ++i) upperMac[i] = static_cast<char>(std::toupper(upperMac[i]));
  const std::string refused[] = {
      "",
      kEnvelope,                                              // unsigned
      EnvelopeSeal(std::string(32, 'j')).Seal(kEnvelope),     // another secret
      flippedBody,
      flippedMac,
      upperMac,
      "wsg1-hmac " + kMac.substr(0, 63) + "\n" + kEnvelope,   // a MAC cut short
      "wsg1-hmac " + kMac.substr(0, 10) + "\n" + kEnvelope,
      "wsg1-hmac \n" + kEnvelope,
      "wsg1-hmac " + kMac + kMac + "\n" + kEnvelope,          // a MAC too long
      "wsg1-hmac " + std::string(1 << 20, 'a') + "\n" + kEnvelope,
      "wsg1-hmac " + kMac,                                    // no line end
      "wsg1-hmac " + kMac + " " + kEnvelope,
      "wsg2-hmac " + kMac + "\n" + kEnvelope,
      "wsg1-hmac  " + kMac.substr(1) + "\n" + kEnvelope,
  };
  for (const std::string& payload : refused) EXPECT_FALSE(seal.Open(payload)) << payload.substr(0, 100);
}

}  // namespace
}  // namespace wsgate::proxy
