// The local time zone: its offset from UTC at an instant, and local times as
// the activity log and stored records write them. Any thread.
#pragma once

#include <chrono>
#include <string>

namespace korvo {

// Seconds east of UTC in the local zone at tp; 0 when the system has no zone
// data for that instant (UTC is still a correct rendering then).
long localUtcOffset(std::chrono::system_clock::time_point tp);

// Local time, whole seconds, numeric offset or "Z" when the offset is zero:
// "2026-12-15T11:19:08+08:00". The zero time gives "0001-01-01T00:00:00Z".
std::string formatLocalSeconds(std::chrono::system_clock::time_point tp);

}  // namespace korvo
