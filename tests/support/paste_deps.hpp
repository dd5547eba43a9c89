#pragma once
// The application's paste as it runs it, with the time the focused
// application has to ask for the text stretched by the test time scale:
// under the sanitizer, and on a loaded machine, the request comes later.
#include "dictation/paste.hpp"
#include "support/time_scale.hpp"

namespace testsupport {

inline dictation::PasteDeps paste_deps() {
  dictation::PasteDeps deps = dictation::system_paste_deps();
  deps.confirm_timeout = scaled(deps.confirm_timeout);
  return deps;
}

}  // namespace testsupport
