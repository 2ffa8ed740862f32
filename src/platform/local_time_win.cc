/*
 * Finds the zone offset by converting an instant to local clock fields and reading those back as
 * if they were UTC.
 */
#include "platform/local_time.h"

#include <time.h>

#include "base/time.h"

namespace korvo {

long localUtcOffset(std::chrono::system_clock::time_point tp) {
  const time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(tp));
  std::tm tm{};
  if (localtime_s(&tm, &t) != 0) return 0;
  // At UTC+8 the fields read eight hours ahead, giving 28800.
  return static_cast<long>(_mkgmtime(&tm) - t);
}

std::string formatLocalSeconds(std::chrono::system_clock::time_point tp) {
  return formatSecondsAtOffset(tp, isZeroTime(tp) ? 0 : localUtcOffset(tp));
}

}  // namespace korvo
