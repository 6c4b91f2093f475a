// Stopping and starting the helper's launchd job through launchctl(1).
#pragma once

#include "common/error.hpp"

// Stops the loaded job, if any (nothing loaded is no failure: launchctl then
// says "Boot-out failed: 3: No such process"), and waits until launchd no
// longer lists it, for at most jobGoneLimit: bootout can return while launchd
// is still reaping the job, and a bootstrap then fails.
void bootOut();

// Enables the label (`launchctl enable`, which clears a disabled state that
// an earlier `launchctl disable` or `unload -w` left in launchd's database),
// then loads and starts the job from its property list; both before every
// attempt. launchctl answers 5 (Input/output error) or 37 (Operation already
// in progress) for some seconds while an old job is still going away; such
// failures are retried with growing pauses for up to about 15 s (less while
// the test switch is on and VELMO_HELPER_TEST_BOOTSTRAP_MS says so).
// Error: the failing launchctl run in runProgram's form; for status 5, with
// a line naming the Login Items switch as one possible cause; for 119
// (Service is disabled), with a line saying how to find and clear what
// still disables it.
Error bootstrap();
