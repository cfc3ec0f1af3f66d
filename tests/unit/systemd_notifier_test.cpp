#include "platform/systemd_notifier.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace wsgate::platform {
namespace {

// What systemd does for a service: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
 public:
  NotifySocket() {
    path_ = (std::filesystem::temp_directory_path() / ("wsgate-notify-" + std::to_string(getpid()))).string();
    std::filesystem::remove(path_);
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    setenv("NOTIFY_SOCKET", path_.c_str(), 1);
  }
  ~NotifySocket() {
    unsetenv("NOTIFY_SOCKET");
    close(fd_);
    std::filesystem::remove(path_);
  }

  // The next datagram, or none when nothing was sent.
  std::optional<std::string> Next() const {
    char buffer[4096];
    const ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (got < 0) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(got));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

std::uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

TEST(SystemdNotifier, AReloadIsReloadingWithTheMonotonicClockThenReady) {
  NotifySocket systemd;
  const SystemdNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  const std::uint64_t before = monotonicMicros();
  notifier.Reloading();
  const std::uint64_t after = monotonicMicros();
  notifier.Ready();

  const std::optional<std::string> reloading = systemd.Next();
  ASSERT_TRUE(reloading);
  const std::string prefix = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_EQ(reloading->substr(0, prefix.size()), prefix) << *reloading;
  const std::string stamp = reloading->substr(prefix.size());
  ASSERT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  const std::uint64_t micros = std::stoull(stamp);
  EXPECT_GE(micros, before);
  EXPECT_LE(micros, after);
  EXPECT_EQ(systemd.Next(), "READY=1");
  EXPECT_EQ(systemd.Next(), std::nullopt);
}

TEST(SystemdNotifier, EachStateIsOneDatagram) {
  NotifySocket systemd;
  const SystemdNotifier notifier;
  notifier.Ready();
  notifier.Status("clients: 12");
  notifier.Watchdog();
  notifier.Stopping();
  for (const char* expected : {"READY=1", "STATUS=clients: 12", "WATCHDOG=1", "STOPPING=1"})
    EXPECT_EQ(systemd.Next(), expected);
  EXPECT_EQ(systemd.Next(), std::nullopt);
}

TEST(SystemdNotifier, WithoutNotifySocketNothingIsSent) {
  NotifySocket systemd;
  unsetenv("NOTIFY_SOCKET");
  const SystemdNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  notifier.Ready();
  notifier.Reloading();
  notifier.Status("clients: 1");
  notifier.Watchdog();
  notifier.Stopping();
  EXPECT_EQ(systemd.Next(), std::nullopt);
}

struct WatchdogCase {
  const char* usec;           // WATCHDOG_USEC, or null for none
  std::optional<long> pid;    // WATCHDOG_PID, or none; 0 stands for this process
  std::optional<long> expectedMicros;
};

TEST(SystemdNotifier, TheWatchdogIntervalIsHalfThePeriodSetForThisProcess) {
  const WatchdogCase cases[] = {
      {"4000000", 0, 2000000},
      {"4000000", std::nullopt, 2000000},
      {"200000", 0, 100000},
      {"1", 0, 1000},                 // no busier than a millisecond
      {nullptr, std::nullopt, std::nullopt},
      {"4000000", 1, std::nullopt},  // another process's
      {"0", 0, std::nullopt},
      {"-5", 0, std::nullopt},
      {"soon", 0, std::nullopt},
      {"99999999999999999999999", 0, std::nullopt},
  };
  for (const WatchdogCase& c : cases) {
    if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1); else unsetenv("WATCHDOG_USEC");
    if (c.pid) setenv("WATCHDOG_PID", std::to_string(*c.pid == 0 ? getpid() : *c.pid).c_str(), 1);
    else unsetenv("WATCHDOG_PID");
    const auto interval = SystemdNotifier::WatchdogInterval();
    if (c.expectedMicros) {
      ASSERT_TRUE(interval) << (c.usec ? c.usec : "none");
      EXPECT_EQ(interval->count(), *c.expectedMicros) << c.usec;
    } else {
      EXPECT_EQ(interval, std::nullopt) << (c.usec ? c.usec : "none");
    }
  }
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace wsgate::platform
