// Linked into the test programs that make thumbnails: the helper they start is the one of this
// build tree (their own programs live elsewhere in it, so it is not found beside them).
#include "thumbnailer/thumbnailer_pool.hpp"

namespace {
const bool helperNamed = (quen::thumbnailer::useHelperProgram(POMSY_THUMBNAILER_PROGRAM), true);
}
