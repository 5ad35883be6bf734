// Filling the method table and the method definitions of one family: one
// side, one data kind and one delay law, 49 combinations.
#pragma once

#include <Python.h>

#include <utility>

#include "combos.h"
#include "messages.h"
#include "vtable.h"

namespace beamsum {

// Method definitions of the combinations, [side][data kind][combination index].
extern PyMethodDef g_combo_defs[2][2][kCombos];

template <Side S, Data K, int D>
void fill_family(MethodTable* table);

// Declared for every family; each is instantiated in its own file.
#define BEAMSUM_FAMILIES(X)                                                                   \
    X(Side::kHost, Data::kRF, 0) X(Side::kHost, Data::kRF, 1) X(Side::kHost, Data::kRF, 2)       \
    X(Side::kHost, Data::kIQ, 0) X(Side::kHost, Data::kIQ, 1) X(Side::kHost, Data::kIQ, 2)       \
    X(Side::kDevice, Data::kRF, 0) X(Side::kDevice, Data::kRF, 1) X(Side::kDevice, Data::kRF, 2) \
    X(Side::kDevice, Data::kIQ, 0) X(Side::kDevice, Data::kIQ, 1) X(Side::kDevice, Data::kIQ, 2)

#define BEAMSUM_COUNT_FAMILY(S, K, D) +1
static_assert(0 BEAMSUM_FAMILIES(BEAMSUM_COUNT_FAMILY) == 2 * 2 * kDelayLaws,
              "a family per side, data kind and delay law");
#undef BEAMSUM_COUNT_FAMILY

#define BEAMSUM_DECLARE_FAMILY(S, K, D) extern template void fill_family<S, K, D>(MethodTable*);
BEAMSUM_FAMILIES(BEAMSUM_DECLARE_FAMILY)
#undef BEAMSUM_DECLARE_FAMILY

}  // namespace beamsum
