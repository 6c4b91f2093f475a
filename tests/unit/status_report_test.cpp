#include "src/status_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "src/daemon.hpp"

using namespace std::chrono_literals;

TEST(ParseCounter, ReadsSigned64BitDecimalsAndSaturates) {
  struct Case { std::string text; int64_t value; } cases[] = {
      {"0", 0}, {"148", 148}, {"+7", 7}, {"-7", -7}, {"007", 7},
      {"", 0}, {"+", 0}, {"-", 0}, {"12abc", 0}, {" 1", 0}, {"1 ", 0}, {"1.5", 0}, {"0x10", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MAX},
      {"99999999999999999999999", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", INT64_MIN},
      {"-99999999999999999999999", INT64_MIN},
      {"99999999999999999999999x", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCounter(c.text), c.value) << c.text;
}

TEST(EngineCounters, TakesTheThreeKeysLaterLinesWinning) {
  struct Case { std::string text; JsonObject counters; } cases[] = {
      {"", {}},
      {"private_key=abc\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=30\n",
       {{"rxBytes", int64_t{10}}, {"txBytes", int64_t{20}}, {"lastHandshake", int64_t{30}}}},
      {"rx_bytes=\n", {{"rxBytes", int64_t{0}}}},
      {"rx_bytes=1\nrx_bytes=2\n", {{"rxBytes", int64_t{2}}}},
      {"rx_bytes\n\nRX_BYTES=5\nrx_bytes =5\nlast_handshake_time_nsec=9\n", {}},
      {"tx_bytes=99999999999999999999\nrx_bytes=-1", {{"txBytes", INT64_MAX}, {"rxBytes", int64_t{-1}}}},
      {"tx_bytes=1=2\n", {{"txBytes", int64_t{0}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(engineCounters(c.text), c.counters) << c.text;
}

TEST(UtcTimestamp, IsRfc3339InUtcWithWholeSeconds) {
  auto when = std::chrono::system_clock::from_time_t(1796571522) + 999ms;  // 2026-12-06T15:38:42.999Z
  EXPECT_EQ(utcTimestamp(when), "2026-12-06T15:38:42Z");
}

namespace {

// Stands in for the engine device: answers get with a fixed text.
class StandInDevice : public TunnelDevice {
 public:
  StandInDevice(Result<std::string> state, bool* closed) : state_(std::move(state)), closed_(closed) {}
  Error set(const std::string&) override { return {}; }
  Error up() override { return {}; }
  Result<std::string> get() override { return state_; }
  void close() override { *closed_ = true; }

 private:
  Result<std::string> state_;
  bool* closed_;
};

std::unique_ptr<Tunnel> standInTunnel(Result<std::string> state, bool* closed) {
  auto tunnel = std::make_unique<Tunnel>();
  tunnel->dev = std::make_unique<StandInDevice>(std::move(state), closed);
  tunnel->name = "utun4";
  tunnel->prefix = Ipv4Prefix{0x0A630002, 24};  // 10.99.0.2/24
  tunnel->since = std::chrono::system_clock::from_time_t(1796571522);
  return tunnel;
}

}  // namespace

TEST(DaemonStatus, ReportsIdleAndUpTunnelsInTheAnswerForm) {
  Daemon d("token", STDERR_FILENO);
  EXPECT_EQ(jsonText(d.status()), R"({"up":false,"version":"2026.12.7"})");

  bool closed = false;
  d.cur = standInTunnel(std::string("rx_bytes=0\ntx_bytes=148\nlast_handshake_time_sec=0\n"), &closed);
  EXPECT_EQ(jsonText(d.status()),
            R"({"address":"10.99.0.2/24","interface":"utun4","lastHandshake":0,"rxBytes":0,)"
            R"("since":"2026-12-06T15:38:42Z","txBytes":148,"up":true,"version":"2026.12.7"})");

  d.cur = standInTunnel(Error("device closed"), &closed);
  EXPECT_EQ(jsonText(d.status()),
            R"({"address":"10.99.0.2/24","interface":"utun4","since":"2026-12-06T15:38:42Z",)"
            R"("up":true,"version":"2026.12.7"})");
}

TEST(DaemonDownLocked, ClosesTheDeviceLogsAndEmptiesTheSlot) {
  FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  Daemon d("token", fileno(logFile));
  bool closed = false;
  d.cur = standInTunnel(std::string(), &closed);
  {
    std::lock_guard<std::mutex> hold(d.mu);
    d.downLocked();
    d.downLocked();  // idle: nothing more happens
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(d.cur, nullptr);
  std::rewind(logFile);
  char buffer[256] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, logFile);
  std::fclose(logFile);
  std::string logged(buffer, n);
  ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find(" down: utun4\n"), std::string::npos) << logged;
}
