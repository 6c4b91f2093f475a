#include "src/status_report.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "src/daemon.hpp"
#include "tests/unit/stand_in_tunnel.hpp"

using namespace std::chrono_literals;
using standin::standInTunnel;

TEST(CounterFields, NamesTheThreeCountersAndSaturatesAtTheSigned64BitBound) {
  EXPECT_EQ(counterFields({10, 20, 30}),
            (JsonObject{{"rxBytes", int64_t{10}}, {"txBytes", int64_t{20}}, {"lastHandshake", int64_t{30}}}));
  // One past the signed bound and the largest unsigned value both come out as INT64_MAX; a plain
  // conversion would turn them negative.
  EXPECT_EQ(counterFields({uint64_t(INT64_MAX) + 1, UINT64_MAX, 0}),
            (JsonObject{{"rxBytes", INT64_MAX}, {"txBytes", INT64_MAX}, {"lastHandshake", int64_t{0}}}));
}

TEST(UtcTimestamp, IsRfc3339InUtcWithWholeSeconds) {
  // The 999 ms must be cut off, not rounded up to second 43.
  auto when = std::chrono::system_clock::from_time_t(1796571522) + 999ms;  // 2026-12-06T15:38:42.999Z
  EXPECT_EQ(utcTimestamp(when), "2026-12-06T15:38:42Z");
}

TEST(DaemonStatus, ReportsIdleAndUpTunnelsInTheAnswerForm) {
  Daemon d("token", STDERR_FILENO);
  EXPECT_EQ(jsonText(d.status()), R"({"up":false,"version":"2026.12.7"})");

  bool closed = false;
  // The expected text has its keys in alphabetical order, so the counters fall on both sides of
  // `since` and the text is put together from pieces.
  const std::string upPart = R"({"address":"10.99.0.2/24","interface":"utun4",)";
  const std::string sincePart = R"("since":"2026-12-06T15:38:42Z",)";
  d.cur = standInTunnel(std::vector<PeerCounters>{{0, 148, 0}}, &closed);
  EXPECT_EQ(jsonText(d.status()), upPart + R"("lastHandshake":0,"rxBytes":0,)" + sincePart +
                                      R"("txBytes":148,"up":true,"version":"2026.12.7"})");

  // With several peers the last one's counters are shown.
  d.cur = standInTunnel(std::vector<PeerCounters>{{1, 2, 3}, {92, 148, 1796571600}}, &closed);
  EXPECT_EQ(jsonText(d.status()), upPart + R"("lastHandshake":1796571600,"rxBytes":92,)" + sincePart +
                                      R"("txBytes":148,"up":true,"version":"2026.12.7"})");

  // No peer, or a device that cannot answer: no counters.
  for (Result<std::vector<PeerCounters>> counters :
       {Result<std::vector<PeerCounters>>(std::vector<PeerCounters>{}),
        Result<std::vector<PeerCounters>>(Error("device closed"))}) {
    d.cur = standInTunnel(std::move(counters), &closed);
    // Without counters their three keys are left out rather than shown as zero, while the tunnel
    // still counts as up. A zero that the device did report is shown, as in the first case.
    EXPECT_EQ(jsonText(d.status()), upPart + sincePart + R"("up":true,"version":"2026.12.7"})");
  }
}

TEST(DaemonDownLocked, ClosesTheDeviceLogsAndEmptiesTheSlot) {
  FILE* logFile = std::tmpfile();
  ASSERT_NE(logFile, nullptr);
  Daemon d("token", fileno(logFile));
  bool closed = false;
  d.cur = standInTunnel(std::vector<PeerCounters>{}, &closed);
  {
    std::lock_guard<std::mutex> hold(d.mu);
    // The caller holds d.mu for both calls, as the name asks.
    d.downLocked();
    d.downLocked();  // idle: nothing more happens
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(d.cur, nullptr);
  // The daemon wrote through the descriptor, which shares its file offset with this stream, so
  // reading has to go back to the start first.
  std::rewind(logFile);
  char buffer[256] = {};
  size_t n = std::fread(buffer, 1, sizeof buffer - 1, logFile);
  std::fclose(logFile);
  std::string logged(buffer, n);
  // Exactly one line proves that the second downLocked call logged nothing.
  ASSERT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find(" down: utun4\n"), std::string::npos) << logged;
}
