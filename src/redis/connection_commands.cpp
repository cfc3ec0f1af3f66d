#include "redis/connection_commands.h"

#include "platform/utf8.h"
#include "redis/connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>

namespace wsgate::redis {

namespace {

// redis-server cuts a name quoted in an error to this many bytes.
constexpr std::size_t kQuotedNameBytes = 128;

const MultiBulkReply kNoCommands(ValueList{});
const IntegerReply kNoCommandCount(0);
const ErrorReply kNotInteger("ERR", "value is not an integer or out of range");
const ErrorReply kDbOutOfRange("ERR", "DB index is out of range");
const ErrorReply kBadClientName("ERR", "Client names cannot contain spaces, newlines or special characters.");
const ErrorReply kLongClientAttribute("ERR", fmt::format("Client names and library names and versions are "
                                                         "limited to {} bytes.",
                                                         kMaxClientAttributeBytes));

Call shared(const ReplyWriter& reply) { return readyCall(sharedReply(reply)); }

Call error(std::string message) { return readyCall(ownedReply(ErrorReply("ERR", std::move(message)))); }

// A peer's text inside an error line: cut, and kept on one line.
std::string quoted(std::string_view text) {
  std::string shown(text.substr(0, kQuotedNameBytes));
  std::replace_if(shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return shown;
}

// Printable ASCII without blanks, as CLIENT INFO's space-separated fields need.
bool printableWord(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

boost::asio::awaitable<Outcome> setName(Client& client, std::string name) {
  client.Name = std::move(name);
  co_return okReply();
}

boost::asio::awaitable<Outcome> setInfo(std::string& attribute, std::string value) {
  attribute = std::move(value);
  co_return okReply();
}

// redis-server's fields in its order. Client libraries read every field they
// know as a number, so those this server does not track are there as 0: the
// connection is busy with this command (idle), subscribes to nothing while it
// runs one (sub, psub), knows no MULTI (-1), and its buffers are not measured.
std::string clientInfoLine(const Client& client) {
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - client.Time);
  return fmt::format(
      "id={} addr={} name={} age={} idle=0 flags=N db={} sub=0 psub=0 multi=-1 qbuf=0 qbuf-free=0 argv-mem=0 "
      "obl=0 oll=0 omem=0 tot-mem=0 lib-name={} lib-ver={}\n",
      client.Conn->Id(), client.Host, client.Name, age.count(), client.DB, client.LibName, client.LibVer);
}

}  // namespace

Call unknownSubcommand(std::string_view subcommand, std::string_view command) {
  return error(fmt::format("unknown subcommand '{}'. Try {} HELP.", quoted(subcommand), command));
}

Call wrongSubcommandArity(std::string_view command, std::string_view subcommand) {
  return error(fmt::format("wrong number of arguments for '{}|{}' command", command, subcommand));
}

const ErrorReply* clientNameError(std::string_view name) {
  if (name.size() > kMaxClientAttributeBytes) return &kLongClientAttribute;
  if (!printableWord(name)) return &kBadClientName;
  return nullptr;
}

Call Echo(const Arguments& args, Client&) { return readyCall(ownedReply(BulkStringReply(args[0]))); }

Call ClientCommand(const Arguments& args, Client& client) {
  const std::string subcommand = platform::ToLowerUtf8(*args[0]);
  const std::size_t rest = args.size() - 1;
  auto expect = [&](std::size_t count) { return rest == count; };
  if (subcommand == "setname") {
    if (!expect(1)) return wrongSubcommandArity("client", subcommand);
    if (const ErrorReply* refused = clientNameError(*args[1])) return refused;
    return setName(client, *args[1]);
  }
  if (subcommand == "getname") {
    if (!expect(0)) return wrongSubcommandArity("client", subcommand);
    if (client.Name.empty()) return readyCall(ownedReply(BulkReply(std::monostate())));
    return readyCall(ownedReply(BulkReply(client.Name)));
  }
  if (subcommand == "setinfo") {
    if (!expect(2)) return wrongSubcommandArity("client", subcommand);
    const std::string attribute = platform::ToLowerUtf8(*args[1]);
    std::string* field = attribute == "lib-name" ? &client.LibName : attribute == "lib-ver" ? &client.LibVer : nullptr;
    if (field == nullptr) return error(fmt::format("Unrecognized option '{}'", quoted(*args[1])));
    if (args[2]->size() > kMaxClientAttributeBytes) return &kLongClientAttribute;
    if (!printableWord(*args[2])) {
      return error(fmt::format("{} cannot contain spaces, newlines or special characters.", attribute));
    }
    return setInfo(*field, *args[2]);
  }
  if (subcommand == "id") {
    if (!expect(0)) return wrongSubcommandArity("client", subcommand);
    return readyCall(ownedReply(IntegerReply(static_cast<std::int64_t>(client.Conn->Id()))));
  }
  if (subcommand == "info") {
    if (!expect(0)) return wrongSubcommandArity("client", subcommand);
    return readyCall(ownedReply(BulkStringReply(platform::MakeBytes(clientInfoLine(client)))));
  }
  return unknownSubcommand(*args[0], "CLIENT");
}

Call Select(const Arguments& args, Client&) {
  const std::optional<std::int64_t> index = parseInteger(*args[0]);
  if (!index) return &kNotInteger;
  if (*index != 0) return shared(kDbOutOfRange);
  return readyCall(okReply());
}

Call CommandIntrospection(const Arguments& args, Client&) {
  if (args.empty()) return shared(kNoCommands);
  const std::string subcommand = platform::ToLowerUtf8(*args[0]);
  if (subcommand == "count") {
    if (args.size() != 1) return wrongSubcommandArity("command", subcommand);
    return shared(kNoCommandCount);
  }
  if (subcommand == "docs" || subcommand == "info" || subcommand == "list") return shared(kNoCommands);
  return unknownSubcommand(*args[0], "COMMAND");
}

}  // namespace wsgate::redis
