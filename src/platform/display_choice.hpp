#pragma once
// Which display the overlay covers: the one under the mouse pointer, else the
// first active display. Pure rule over a list of displays, so any platform's
// display query can feed it.
#include <optional>
#include <vector>

#include "support/error.hpp"

namespace platform {

struct DisplayRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct DisplayInfo {
  DisplayRect bounds;
  bool active = true;
};

struct WholeRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WholeRect&) const = default;
};

// `pointer` none: the pointer position could not be read (taken as 0, 0).
// Error: "Could not find a display: no monitors" when no display is active.
// The result's origin is truncated toward zero, its size to whole
// non-negative numbers.
support::Result<WholeRect> choose_display(std::optional<DisplayRect> pointer, const std::vector<DisplayInfo>& displays);

}  // namespace platform
