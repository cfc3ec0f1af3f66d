#include "proxy/client/authorizer.h"

#include "proxy/client/application_call.h"
#include "proxy/client/client_id.h"
#include "proxy/client/query.h"

#include <boost/asio/cancellation_signal.hpp>
#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace wsgate::proxy {

namespace {

// The status an answer's Status line gives ("403 Forbidden"), 200 without
// one; none when it is not a status a handshake may be answered with.
std::optional<unsigned> answerStatus(const platform::fcgi::CgiHeaders& headers) {
  const std::string* line = platform::fcgi::FindCgiHeader(headers, "Status");
  if (!line) return 200;
  unsigned status = 0;
  const auto [end, error] = std::from_chars(line->data(), line->data() + line->size(), status);
  const bool alone = end == line->data() + line->size() || *end == ' ';
  if (error != std::errc() || !alone || status < 200 || status > 599) return std::nullopt;
  return status;
}

AuthorizeVerdict refused(unsigned status, std::string body, std::string why) {
  return {.admitted = false, .clientId = {}, .status = status, .body = std::move(body), .why = std::move(why), .groups = {}};
}

}  // namespace

boost::asio::awaitable<AuthorizeVerdict> Authorize(const ClientContext& context, const ProxyConfig& config,
                                                   boost::asio::any_io_executor executor,
                                                   const HandshakeFacts* facts, const std::string& peer,
                                                   const std::string& rawQuery, std::string requestedId) {
  const HostPort address = ClientHostPort(facts, peer);
  const CgiEnvironment noHeaders;
  CgiEnvironment env = BuildCgiEnvironment(config, FinalQuery(rawQuery, config.QueryString), address.host,
                                           address.port, requestedId, facts ? facts->headers : noHeaders);
  SetEventVariables(env, "authorize", {});
  platform::fcgi::CgiHeaders headers;
  boost::asio::cancellation_signal noCancel;
  auto call = CallApplication(context, config, std::move(executor), {ClientAddress(facts, peer), requestedId}, env,
                              platform::MakeBytes({}), noCancel.slot(), &headers);
  const std::optional<platform::Bytes> answer = co_await std::move(call);
  if (!answer) co_return refused(503, {}, "the application did not answer");
  const std::optional<unsigned> status = answerStatus(headers);
  if (!status) co_return refused(503, {}, "the application answered with a bad Status");
  if (*status != 200) {
    co_return refused(*status, (*answer)->substr(0, kMaxRefusalBodyBytes),
                      fmt::format("the application answered {}", *status));
  }
  if (const std::string* given = platform::fcgi::FindCgiHeader(headers, "X-Wsgate-Client-Id")) {
    if (!IsValidClientId(*given)) co_return refused(503, {}, "the application gave a bad client id");
    requestedId = *given;
  }
  AuthorizeVerdict admitted;
  admitted.admitted = true;
  admitted.clientId = std::move(requestedId);
  AddGroupsHeader(admitted.groups, headers);
  co_return admitted;
}

}  // namespace wsgate::proxy
