#pragma once
// The ranges of the numeric fields of the settings tab and how a stored value outside them is treated.
//
// mail_config.json may hold a port, a message limit or an interval that no field allows (edited by hand, or written
// by an older version). Such a value is shown held to its field's range, and it stays as stored, also for the jobs
// and the automatic-collection timer, until the user changes the field or the settings are saved: a save writes
// what the fields show.

#include <algorithm>
#include <cstdint>

#include "store/mail_settings.h"

namespace app {

template <class T>
struct FieldRange {
  T min;
  T max;
};

inline constexpr FieldRange<std::uint16_t> PORT_RANGE{1, 65535};
inline constexpr FieldRange<std::uint64_t> LIMIT_RANGE{1, 200};
inline constexpr FieldRange<std::uint32_t> AUTO_MINUTES_RANGE{1, 1440};

// The value a field shows for a stored value.
template <class T>
constexpr T shown_in_range(T stored, FieldRange<T> range) {
  return std::clamp(stored, range.min, range.max);
}

// Before a save: the port, the limit and the interval become what their fields show.
inline void hold_to_field_ranges(mail::Settings& config) {
  config.port = shown_in_range(config.port, PORT_RANGE);
  config.limit = shown_in_range(config.limit, LIMIT_RANGE);
  config.auto_minutes = shown_in_range(config.auto_minutes, AUTO_MINUTES_RANGE);
}

}  // namespace app
