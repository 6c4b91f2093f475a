// configureInterface and unconfigureInterface against a real TUN interface,
// inside a network namespace of the test's own; the host's network is never
// touched.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "adapters/process.hpp"
#include "src/platform.hpp"

namespace {

const std::string ip = "/sbin/ip";
const std::string tunName = "vtun0";

// While alive, the calling thread (and every program it starts) lives in the
// namespace; the thread returns to its own namespace afterwards.
class InsideNamespace {
 public:
  explicit InsideNamespace(const std::string& name)
      : home_(open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InsideNamespace() {
    // Staying in the test's namespace would run every later test there.
    if (entered_ && setns(home_, CLONE_NEWNET) != 0) std::abort();
    if (home_ >= 0) close(home_);
  }
  InsideNamespace(const InsideNamespace&) = delete;
  InsideNamespace& operator=(const InsideNamespace&) = delete;

  bool entered() const { return entered_; }

 private:
  int home_;
  bool entered_ = false;
};

class InterfaceConfig : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sh(ip, {"netns", "add", ns_}));
    made_ = true;
    ASSERT_FALSE(sh(ip, {"-n", ns_, "tuntap", "add", "dev", tunName, "mode", "tun"}));
  }
  void TearDown() override {
    if (made_) {
      EXPECT_FALSE(sh(ip, {"netns", "del", ns_}));
    }
  }

  Error configure(const std::string& name, const std::vector<Ipv4Prefix>& routes) {
    InsideNamespace inside(ns_);
    if (!inside.entered()) return Error("cannot enter " + ns_);
    return configureInterface(systemCommandRunner(), name, address_, 1280, routes).error();
  }
  void unconfigure(const std::vector<Ipv4Prefix>& routes) {
    InsideNamespace inside(ns_);
    ASSERT_TRUE(inside.entered());
    unconfigureInterface(systemCommandRunner(), tunName, routes);
  }

  // The JSON that `ip -j <args>` prints inside the namespace.
  nlohmann::json query(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-n", ns_, "-j"};
    full.insert(full.end(), args.begin(), args.end());
    Result<CapturedRun> run = runCapturingOutput(ip, full);
    nlohmann::json answer;
    if (run.ok() && run->end.succeeded()) answer = nlohmann::json::parse(run->output, nullptr, false);
    if (!answer.is_array()) ADD_FAILURE() << "ip -j " << args[0] << " gave no list";
    return answer;
  }

  // The destinations of the main table's routes, each with its device.
  std::vector<std::string> routes() {
    std::vector<std::string> found;
    for (const auto& route : query({"route", "show", "table", "main"}))
      found.push_back(route.value("dst", "") + " dev " + route.value("dev", ""));
    return found;
  }

  void expectInterfaceConfigured() {
    nlohmann::json links = query({"address", "show", "dev", tunName});
    ASSERT_TRUE(links.is_array() && links.size() == 1) << links;
    const nlohmann::json& link = links[0];
    EXPECT_EQ(link["mtu"], 1280);
    std::vector<std::string> flags = link["flags"];
    EXPECT_NE(std::find(flags.begin(), flags.end(), "UP"), flags.end()) << link;
    ASSERT_EQ(link["addr_info"].size(), 1u) << link;
    const nlohmann::json& inet = link["addr_info"][0];
    EXPECT_EQ(inet["family"], "inet");
    EXPECT_EQ(inet["local"], "10.99.0.2");
    EXPECT_EQ(inet["prefixlen"], 24);
  }

  const std::string ns_ = "velmo-ifcfg-" + std::to_string(getpid());
  const Ipv4Prefix address_{0x0A630002, 24};  // 10.99.0.2/24
  bool made_ = false;
};

TEST_F(InterfaceConfig, GivesAddressMtuUpStateAndExactlyTheRoutesThenRemovesThem) {
  std::vector<Ipv4Prefix> wanted = {{0x0A140000, 16}, {0xC0A83200, 24}};  // 10.20.0.0/16, 192.168.50.0/24
  ASSERT_FALSE(configure(tunName, wanted));
  expectInterfaceConfigured();
  // No route of the kernel's own for 10.99.0.0/24: only the requested ones.
  EXPECT_EQ(routes(), (std::vector<std::string>{"10.20.0.0/16 dev vtun0", "192.168.50.0/24 dev vtun0"}));

  unconfigure(wanted);
  EXPECT_EQ(routes(), std::vector<std::string>{});
  expectInterfaceConfigured();  // the interface itself is left for its owner to close
}

// A route the system already has (here a blackhole) makes the addition fail.
TEST_F(InterfaceConfig, FailedRouteAdditionLeavesEarlierWorkInPlace) {
  ASSERT_FALSE(sh(ip, {"-n", ns_, "route", "add", "blackhole", "10.30.0.0/16"}));
  std::vector<Ipv4Prefix> wanted = {{0x0A140000, 16}, {0x0A1E0000, 16}};
  EXPECT_EQ(configure(tunName, wanted).text(),
            "/sbin/ip [route add 10.30.0.0/16 dev vtun0]: exit status 2 RTNETLINK answers: File exists\n");
  expectInterfaceConfigured();
  EXPECT_EQ(routes(), (std::vector<std::string>{"10.20.0.0/16 dev vtun0", "10.30.0.0/16 dev "}));

  // The second deletion fails (no such route on vtun0) and nothing is said.
  unconfigure(wanted);
  EXPECT_EQ(routes(), std::vector<std::string>{"10.30.0.0/16 dev "});
}

// The same route twice in one list is added once and deleted once.
TEST_F(InterfaceConfig, ARouteListedTwiceIsAddedOnce) {
  std::vector<Ipv4Prefix> twice = {{0x0A140000, 16}, {0x0A140000, 16}};
  EXPECT_FALSE(configure(tunName, twice));
  EXPECT_EQ(routes(), std::vector<std::string>{"10.20.0.0/16 dev vtun0"});
  unconfigure(twice);
  EXPECT_EQ(routes(), std::vector<std::string>{});
}

TEST_F(InterfaceConfig, MissingInterfaceFailsAtTheFirstCommandWithIpsOwnWords) {
  Error err = configure("velmo-none0", {{0x0A140000, 16}});
  EXPECT_EQ(err.text(),
            "/sbin/ip [address add 10.99.0.2/24 dev velmo-none0 noprefixroute]: exit status 1 "
            "Cannot find device \"velmo-none0\"\n");
  EXPECT_EQ(routes(), std::vector<std::string>{});
}

}  // namespace
