#include "platform/display_choice.hpp"

#include <cmath>

namespace platform {
namespace {

bool contains(const DisplayRect& r, double x, double y) {
  return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
}

int whole(double v) { return static_cast<int>(std::trunc(v)); }
int whole_size(double v) { return v > 0 ? static_cast<int>(std::trunc(v)) : 0; }

}  // namespace

support::Result<WholeRect> choose_display(std::optional<DisplayRect> pointer, const std::vector<DisplayInfo>& displays) {
  const double px = pointer ? std::trunc(pointer->x) : 0;
  const double py = pointer ? std::trunc(pointer->y) : 0;
  const DisplayInfo* chosen = nullptr;
  for (const auto& d : displays) {
    if (contains(d.bounds, px, py)) {
      // Only the first display containing the point is considered.
      if (d.active) chosen = &d;
      break;
    }
  }
  if (!chosen) {
    for (const auto& d : displays) {
      if (d.active) {
        chosen = &d;
        break;
      }
    }
  }
  // The fallback's own problem is the one reported: no active display.
  if (!chosen) return support::fail("Could not find a display: no monitors");
  const auto& b = chosen->bounds;
  return WholeRect{whole(b.x), whole(b.y), whole_size(b.width), whole_size(b.height)};
}

}  // namespace platform
