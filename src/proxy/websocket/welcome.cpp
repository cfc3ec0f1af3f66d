/*
 * Builds the welcome frame's JSON in a string, which is moved into the returned bytes once the
 * object is finished.
 */
#include "proxy/websocket/welcome.h"

#include "platform/json.h"

#include <string>

namespace wsgate::proxy {

platform::Bytes WelcomeMessage(std::string_view uuid) {
  std::string out;
  platform::json::ObjectWriter object(out);
  object.Member("type", "welcome");
  object.Member("uuid", uuid);
  object.Finish();
  return platform::MakeBytes(std::move(out));
}

}  // namespace wsgate::proxy
