#include "platform/websocket/permessage_deflate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace wsgate::platform::websocket;

struct Case {
  std::vector<std::string_view> offers;  // the request's Sec-WebSocket-Extensions values
  std::optional<int> windowBits;         // the server's window agreed, none when declined
};

TEST(NegotiateDeflate, AnswersEachOfferAsRfc7692Allows) {
  const DeflatePolicy policy{10, 256};
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{""}, std::nullopt},
      {{"permessage-deflate"}, 10},
      // What Chromium and Python websockets send.
      {{"permessage-deflate; client_max_window_bits"}, 10},
      {{"permessage-deflate; server_no_context_takeover"}, 10},
      {{"permessage-deflate; client_no_context_takeover"}, 10},
      {{"permessage-deflate; server_no_context_takeover; client_no_context_takeover"}, 10},
      {{"permessage-deflate; client_max_window_bits=8"}, 10},
      {{"permessage-deflate; client_max_window_bits=15"}, 10},
      // The client may ask for a smaller window than the server's, never a larger one.
      {{"permessage-deflate; server_max_window_bits=15"}, 10},
      {{"permessage-deflate; server_max_window_bits=10"}, 10},
      {{"permessage-deflate; server_max_window_bits=9"}, 9},
      {{"permessage-deflate; server_max_window_bits=8"}, 8},
      {{"permessage-deflate; server_max_window_bits=\"9\""}, 9},
      {{"permessage-deflate ;server_max_window_bits = 9 "}, 9},
      {{"permessage-deflate;\tclient_max_window_bits=\"1\\1\""}, 10},
      // Bad values and unknown or repeated parameters decline the offer.
      {{"permessage-deflate; server_max_window_bits"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=7"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=16"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=09"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=+9"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=\"\""}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=\"9"}, std::nullopt},
      {{"permessage-deflate; client_max_window_bits=0"}, std::nullopt},
      {{"permessage-deflate; client_max_window_bits=abc"}, std::nullopt},
      {{"permessage-deflate; server_no_context_takeover=1"}, std::nullopt},
      {{"permessage-deflate; client_no_context_takeover=\"x\""}, std::nullopt},
      {{"permessage-deflate; server_no_context_takeover; server_no_context_takeover"}, std::nullopt},
      {{"permessage-deflate; client_max_window_bits; client_max_window_bits=9"}, std::nullopt},
      {{"permessage-deflate; mux"}, std::nullopt},
      {{"permessage-deflate;"}, std::nullopt},
      {{"permessage-deflate; =9"}, std::nullopt},
      {{"permessage-deflate x"}, std::nullopt},
      {{"permessage-deflate; server_max_window_bits=9 9"}, std::nullopt},
      {{"x-webkit-deflate-frame"}, std::nullopt},
      {{"Permessage-Deflate"}, std::nullopt},
      {{"permessage-deflate-x"}, std::nullopt},
      // Two offers: the first one the server can honour wins.
      {{"permessage-deflate; server_max_window_bits=9, permessage-deflate"}, 9},
      {{"permessage-deflate; server_max_window_bits=7, permessage-deflate; server_max_window_bits=12"}, 10},
      {{"permessage-deflate; mux=\"a,b\", permessage-deflate; server_max_window_bits=8"}, 8},
      {{"foo; bar=\"a\\\"b,c\", permessage-deflate; server_max_window_bits=9"}, 9},
      {{"foo, permessage-deflate; x", "permessage-deflate; server_max_window_bits=11"}, 10},
      {{"foo", "bar"}, std::nullopt},
      {{" , permessage-deflate"}, 10},
      // A malformed element that ends inside a quoted value, on an escape.
      {{"foo; bar=\"a\\", "permessage-deflate"}, 10},
      {{"permessage-deflate; x y=\"\\"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto agreement = NegotiateDeflate(c.offers, policy);
    const std::string shown = c.offers.empty() ? "(none)" : std::string(c.offers.front());
    ASSERT_EQ(agreement.has_value(), c.windowBits.has_value()) << shown;
    if (agreement) {
      EXPECT_EQ(agreement->windowBits, *c.windowBits) << shown;
      EXPECT_EQ(agreement->minBytes, 256u) << shown;
    }
  }
}

TEST(NegotiateDeflate, TakesTheWindowOfThePolicy) {
  const std::vector<std::string_view> offer = {"permessage-deflate"};
  for (int bits = kMinDeflateWindowBits; bits <= kMaxDeflateWindowBits; ++bits) {
    const auto agreement = NegotiateDeflate(offer, DeflatePolicy{bits, 1});
    ASSERT_TRUE(agreement);
    EXPECT_EQ(agreement->windowBits, bits);
    EXPECT_EQ(agreement->minBytes, 1u);
  }
}

TEST(DeflateResponse, NamesBothNoContextTakeoversAndTheServerWindow) {
  EXPECT_EQ(DeflateResponse({9, 256}),
            "permessage-deflate; server_no_context_takeover; client_no_context_takeover; server_max_window_bits=9");
}

TEST(DeflateResponse, IsAnOfferTheServerItselfAccepts) {
  for (int bits = kMinDeflateWindowBits; bits <= kMaxDeflateWindowBits; ++bits) {
    const std::string response = DeflateResponse({bits, 256});
    const std::vector<std::string_view> asOffer = {response};
    const auto agreement = NegotiateDeflate(asOffer, DeflatePolicy{kMaxDeflateWindowBits, 256});
    ASSERT_TRUE(agreement) << response;
    EXPECT_EQ(agreement->windowBits, bits);
  }
}

}  // namespace
