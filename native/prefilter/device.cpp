// The 14 device combinations.
#include "combination.h"

namespace prefilter {
template void fill_function<2>();
template void fill_function<3>();
}  // namespace prefilter
