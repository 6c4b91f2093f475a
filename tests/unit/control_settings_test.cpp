// The control server's time limits: the defaults, and the test-only way to
// shorten them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "src/daemon.hpp"

using namespace std::chrono_literals;

namespace {

// Sets or (for nullptr) removes the variables for the test's duration.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (auto [name, value] : values) {
      names_.push_back(name);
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
  for (const auto& c : cases) {
    Environment env({{"VELMO_HELPER_TEST", c.testSwitch},
                     {"VELMO_HELPER_TEST_IDLE_MS", c.idle},
                     {"VELMO_HELPER_TEST_PROGRESS_MS", c.progress}});
    http::ServerSettings settings = controlServerSettings();
    std::string label = std::string(c.testSwitch ? c.testSwitch : "-") + " " + (c.idle ? c.idle : "-") +
                        " " + (c.progress ? c.progress : "-");
    EXPECT_EQ(settings.idleTimeout, c.idleLimit) << label;
    EXPECT_EQ(settings.progressTimeout, c.progressLimit) << label;
    EXPECT_EQ(settings.headerTimeout, 5s) << label;
    EXPECT_EQ(settings.maxConnections, 64u) << label;
  }
}

}  // namespace
