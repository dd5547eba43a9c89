#include "app/run.hpp"

#include <cstdio>

namespace app {

int run_app(int, char**) {
  std::fputs("Quillora: the desktop shell is not part of this build yet.\n", stderr);
  return 1;
}

}  // namespace app
