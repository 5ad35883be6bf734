// The 14 host combinations.
#include "combination.h"

namespace prefilter {
template void fill_function<0>();
template void fill_function<1>();
}  // namespace prefilter
