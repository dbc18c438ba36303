// A time zone of the system's zone database, by name ("Europe/Berlin"), for
// tests that need a zone other than the process's own. Loaded in the
// constructor, read only afterwards, so threads may share one. An unknown
// name throws std::runtime_error.
#pragma once

#include <string>

#include "base/zone.h"

namespace date {
class time_zone;
}

namespace bam::testing {

class NamedZone final : public Zone {
 public:
  explicit NamedZone(const std::string& name);
  std::chrono::seconds OffsetAt(std::chrono::sys_seconds t) const override;

 private:
  const date::time_zone* zone_;
};

// The zones the tests use, made once.
const NamedZone& UtcZone();
const NamedZone& BerlinZone();    // CET/CEST: +1, +2 from the last Sunday of March to that of October
const NamedZone& NewYorkZone();   // EST/EDT: -5, -4 from the second Sunday of March to the first of November
const NamedZone& JakartaZone();   // WIB: +7 all year

}  // namespace bam::testing
