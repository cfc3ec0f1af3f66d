#include "proxy/redis/group_command.h"

#include "platform/utf8.h"
#include "proxy/cluster/group_routing.h"
#include "redis/connection_commands.h"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wsgate::proxy {

namespace {

using redis::Arguments;
using redis::Call;
using redis::Outcome;

const redis::ErrorReply kBadGroupName("ERR", fmt::format("group name must be 1 to {} bytes", kMaxGroupNameBytes));
const redis::ErrorReply kNoSubcommand("ERR", "wrong number of arguments for 'group' command");
const redis::ErrorReply kOverBound("ERR", "a client would be in more groups than max_groups_per_client");

// What GROUP HELP answers, one line a subcommand, as redis-server's HELP replies.
const redis::MultiBulkReply kHelp(redis::ValueList{
    std::string("GROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:"),
    std::string("ADD <group> <uuid> [<uuid> ...]"),
    std::string("    Put the connected clients in the group; replies how many were not in it."),
    std::string("REMOVE <group> <uuid> [<uuid> ...]"),
    std::string("    Take the clients out of the group; replies how many were in it."),
    std::string("SET <group> <message>"),
    std::string("    Push the message to every member; replies how many it was queued for."),
    std::string("DEL <group>"),
    std::string("    Disconnect every member."),
    std::string("MEMBERS <group>"),
    std::string("    The members' client ids."),
    std::string("COUNT <group>"),
    std::string("    How many members the group has."),
    std::string("OF <uuid>"),
    std::string("    The groups the client is in."),
    std::string("LIST"),
    std::string("    The groups that have members."),
    std::string("HELP"),
    std::string("    Print this help."),
});

Outcome integer(std::int64_t value) { return redis::ownedReply(redis::IntegerReply(value)); }

Outcome names(const std::vector<std::string>& texts) {
  return redis::ownedReply(redis::MultiBulkReply(redis::ValueList(texts.begin(), texts.end())));
}

// A subcommand: its name, the arguments it takes after it (at least, and at
// most), and whether its first argument names a group.
struct Subcommand {
  std::string_view name;
  std::size_t least;
  std::size_t most;
  bool namesGroup;
};

constexpr Subcommand kSubcommands[] = {
    {"add", 2, redis::kNoArgLimit, true}, {"remove", 2, redis::kNoArgLimit, true}, {"set", 2, 2, true},
    {"del", 1, 1, true},  {"members", 1, 1, true}, {"count", 1, 1, true}, {"of", 1, 1, false},
    {"list", 0, 0, false}, {"help", 0, 0, false},
};

const Subcommand* subcommandNamed(std::string_view name) {
  for (const Subcommand& subcommand : kSubcommands) {
    if (subcommand.name == name) return &subcommand;
  }
  return nullptr;
}

// The subcommand `name`, its arguments checked; runs once the command is logged.
boost::asio::awaitable<Outcome> act(ClientGroups& groups, ClusterBus* cluster, std::string name, Arguments args) {
  const std::string target = args.size() > 1 ? *args[1] : std::string();
  if (name == "add") {
    const ClientGroups::Added added = RouteGroupAdd(groups, cluster, target, redis::textsFrom(args, 2));
    if (added.overBound) co_return redis::sharedReply(kOverBound);
    co_return integer(added.count);
  }
  if (name == "remove") co_return integer(RouteGroupRemove(groups, cluster, target, redis::textsFrom(args, 2)));
  if (name == "set") co_return integer(co_await RouteGroupSet(groups, cluster, target, args[2]));
  if (name == "del") {
    if (PendingAct pending = RouteGroupDel(groups, cluster, target)) co_await std::move(*pending);
    co_return redis::okReply();
  }
  if (name == "members") co_return names(GroupMembers(groups, cluster, target));
  if (name == "count") co_return integer(static_cast<std::int64_t>(GroupMembers(groups, cluster, target).size()));
  if (name == "of") co_return names(GroupsOfClient(groups, cluster, target));
  if (name == "list") co_return names(GroupNames(groups, cluster));
  co_return redis::sharedReply(kHelp);
}

Call check(ClientGroups& groups, ClusterBus* cluster, const Arguments& args) {
  if (args.empty()) return &kNoSubcommand;
  std::string name = platform::ToLowerUtf8(*args[0]);
  const Subcommand* subcommand = subcommandNamed(name);
  if (!subcommand) return redis::unknownSubcommand(*args[0], "GROUP");
  const std::size_t given = args.size() - 1;
  if (given < subcommand->least || given > subcommand->most) return redis::wrongSubcommandArity("group", name);
  if (subcommand->namesGroup && (args[1]->empty() || args[1]->size() > kMaxGroupNameBytes)) return &kBadGroupName;
  return act(groups, cluster, std::move(name), args);
}

}  // namespace

redis::Command GroupCommandRow(ClientGroups& groups, ClusterBus* const& cluster) {
  return {"group", 0, redis::kNoArgLimit,
          [&groups, &cluster](const Arguments& args, redis::Client&) -> Call { return check(groups, cluster, args); }};
}

}  // namespace wsgate::proxy
