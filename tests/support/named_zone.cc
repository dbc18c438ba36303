#include "support/named_zone.h"

#include <stdexcept>

#include <date/tz.h>

namespace bam::testing {

NamedZone::NamedZone(const std::string& name) {
  try {
    zone_ = date::locate_zone(name);
    // The zone's rules are read on first use: read them now, so that later
    // calls only look them up.
    zone_->get_info(date::sys_seconds{});
  } catch (const std::exception& e) {
    throw std::runtime_error("time zone " + name + ": " + e.what());
  }
}

std::chrono::seconds NamedZone::OffsetAt(std::chrono::sys_seconds t) const { return zone_->get_info(t).offset; }

const NamedZone& UtcZone() {
  static const NamedZone zone("Etc/UTC");
  return zone;
}

const NamedZone& BerlinZone() {
  static const NamedZone zone("Europe/Berlin");
  return zone;
}

const NamedZone& NewYorkZone() {
  static const NamedZone zone("America/New_York");
  return zone;
}

const NamedZone& JakartaZone() {
  static const NamedZone zone("Asia/Jakarta");
  return zone;
}

}  // namespace bam::testing
