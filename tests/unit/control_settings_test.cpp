// The control server's limits: the defaults, the test-only way to shorten
// the time limits, and the connection cap.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include "src/daemon.hpp"

using namespace std::chrono_literals;

namespace {

// Sets or (for nullptr) removes the variables for the test's duration.
class Environment {
 public:
  // Only the pointers are kept, so the names must outlive the object, as string literals do.
  Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      names_.push_back(name);
      // The 1 overwrites a value already there. Removing a null one matters as much: a variable
      // set in the surrounding shell would otherwise decide the case.
      if (value != nullptr) setenv(name, value, 1);
      else unsetenv(name);
    }
  }
  ~Environment() {
    for (const char* name : names_) unsetenv(name);
  }

 private:
  std::vector<const char*> names_;
};

TEST(ControlServerSettings, TestsMayOnlyShortenTheIdleAndProgressLimits) {
  // The switch counts only as exactly "1": "true" leaves both defaults. 1500 and 700 are below 60
  // s and 30 s and are taken as milliseconds, while 30001 is over the limit. Zero, a negative
  // number, trailing letters, a leading space, empty text and a number too large all fall back to
  // the default.
  struct Case {
    const char *testSwitch, *idle, *progress;
    std::chrono::milliseconds idleLimit, progressLimit;
  } cases[] = {
      {nullptr, nullptr, nullptr, 60s, 30s},
      {"1", nullptr, nullptr, 60s, 30s},
      {"1", "1500", "700", 1500ms, 700ms},
      {nullptr, "1500", "700", 60s, 30s},
      {"true", "1500", "700", 60s, 30s},
      {"1", "60000", "30001", 60s, 30s},
      {"1", "0", "-5", 60s, 30s},
      {"1", "12x", " 7", 60s, 30s},
      {"1", "", "99999999999999999999", 60s, 30s},
  };
  // The cap depends on the soft limit of the process running the test, so it is read here rather
  // than assumed.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  size_t softLimit = static_cast<size_t>(limit.rlim_cur);
  for (const auto& c : cases) {
    // Must be in place before the settings are read, and lasts until the end of this round.
    Environment env({{"VELMO_HELPER_TEST", c.testSwitch},
                     {"VELMO_HELPER_TEST_IDLE_MS", c.idle},
                     {"VELMO_HELPER_TEST_PROGRESS_MS", c.progress}});
    http::ServerSettings settings = controlServerSettings();
    // A null pointer cannot be made into a std::string, hence the "-".
    std::string label = std::string(c.testSwitch ? c.testSwitch : "-") + " " + (c.idle ? c.idle : "-") +
                        " " + (c.progress ? c.progress : "-");
    EXPECT_EQ(settings.idleTimeout, c.idleLimit) << label;
    EXPECT_EQ(settings.progressTimeout, c.progressLimit) << label;
    EXPECT_EQ(settings.headerTimeout, 5s) << label;
    EXPECT_EQ(settings.maxConnections, connectionCap(softLimit)) << label;
  }
}

// Only with the test switch on, and only shorter: a change's whole limit.
TEST(ControlServerSettings, TestsMayOnlyShortenTheChangeLimit) {
  struct Case {
    const char *testSwitch, *change;
    std::chrono::milliseconds limit;
  } cases[] = {
      {nullptr, nullptr, 60s}, {"1", nullptr, 60s}, {"1", "2000", 2s},   {nullptr, "2000", 60s},
      {"1", "60000", 60s},     {"1", "0", 60s},     {"1", "2s", 60s},    {"yes", "2000", 60s},
  };
  for (const auto& c : cases) {
    Environment env({{"VELMO_HELPER_TEST", c.testSwitch}, {"VELMO_HELPER_TEST_CHANGE_MS", c.change}});
    EXPECT_EQ(changeLimitSetting(), c.limit) << (c.testSwitch ? c.testSwitch : "-") << " " << (c.change ? c.change : "-");
  }
}

// Connections take what the rest of the daemon leaves of the descriptors.
TEST(ControlServerSettings, TheConnectionCapFollowsTheDescriptorLimit) {
  // The table fits half the descriptors, rounded down, up to 128 (9 gives 4), then all but 64 (256
  // gives 192), and 1024 at most. At 128 both rules give 64, and 1088 is the first limit to reach
  // 1024.
  struct Case {
    size_t descriptors, cap;
  } cases[] = {{0, 0}, {9, 4}, {100, 50}, {128, 64}, {256, 192}, {1088, 1024}, {10240, 1024}};
  for (const auto& c : cases) EXPECT_EQ(connectionCap(c.descriptors), c.cap) << c.descriptors;
}

}  // namespace
