#pragma once
#include <string_view>

namespace shell::gtk {

// The page-side interface the shell puts into every page of ours: defines
// window.__QUILLORA__ (invoke, listen, dispatch) and the drag regions.
std::string_view bridge_script();

}  // namespace shell::gtk
