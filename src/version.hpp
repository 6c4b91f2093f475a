#pragma once

// The one version text: printed by `version`, logged at start-up, reported by /status.
inline constexpr const char* helperVersion = "2026.12.7";
