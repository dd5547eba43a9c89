// Built only by the layering test: the speech layer may not see the dictation
// layer above it, so this include must fail to compile.
#include "dictation/pipeline.hpp"
