// Definition of fill_family; included by the files that instantiate it.
#pragma once

#include <type_traits>

#include "device.h"
#include "family.h"
#include "host.h"

namespace beamsum {

// Fills one combination N of the family in two places: its body pointer goes into the side's
// method-table slot, and its PyMethodDef goes into g_combo_defs.
template <Side S, Data K, int D, int N>
void fill_one(MethodTable* table) {
    // N splits as N = I * kWindows + W. For example, when kWindows is 7, N = 10 gives scheme I = 1
    // and window W = 3.
    constexpr int I = N / kWindows;
    constexpr int W = N % kWindows;
    using C = Combo<S, K, D, I, W>;
    using B = std::conditional_t<S == Side::kHost, HostCombination<C>, DeviceCombination<C>>;
    constexpr int side = S == Side::kHost ? 0 : 1;
    constexpr int kind = K == Data::kRF ? 0 : 1;
    // The table is a union, so only the member for this side is written. Host and device bodies
    // have different slot signatures.
    if constexpr (S == Side::kHost) {
        table->host[C::slot] = &B::body;
    } else {
        table->device[C::slot] = &B::body;
    }
    // The docstring is shared by every combination of one side and data kind.
    g_combo_defs[side][kind][C::index] = PyMethodDef{
        g_combo_names[kind][C::index], reinterpret_cast<PyCFunction>(&B::entry),
        METH_VARARGS | METH_KEYWORDS, kMethodDocs[side][kind]};
}

// A fold over the comma operator calls fill_one once for each N, in increasing order.
template <Side S, Data K, int D, int... N>
void fill_all(MethodTable* table, std::integer_sequence<int, N...>) {
    (fill_one<S, K, D, N>(table), ...);
}

template <Side S, Data K, int D>
void fill_family(MethodTable* table) {
    // One combination for each pair of interpolation scheme and window.
    fill_all<S, K, D>(table, std::make_integer_sequence<int, kSchemes * kWindows>{});
}

}  // namespace beamsum

// Goes in exactly one .cpp per family. It matches an extern template declaration in family.h, so
// the twelve families compile in separate translation units.
#define BEAMSUM_INSTANTIATE_FAMILY(S, K, D) \
    namespace beamsum {                     \
    template void fill_family<S, K, D>(MethodTable*); \
    }
