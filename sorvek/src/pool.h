// The threads of the host engines and prefilters: a process-wide team that
// sleeps between calls and takes pieces of a range as they come free.
#pragma once

#include <cstdint>
#include <functional>

#include "sorvek/export.h"

namespace sorvek {
namespace detail {

// Slots (threads, the caller's included) that a call made with `parallel`
// and cut into `pieces` pieces uses at the most: one buffer of per-thread
// scratch per slot.
int threadSlots(bool parallel, std::int64_t pieces);

// body(slot, begin, end) with 0 <= slot < slots. It must not throw.
using RangeBody = std::function<void(int, std::int64_t, std::int64_t)>;

// Runs body over [0, n) in pieces of `chunk` on at most `slots` threads, the
// caller working as slot 0, and returns when every piece is done. A call made
// while another one runs works on the caller's thread alone. The other
// threads work in the caller's floating-point environment (rounding, flush
// to zero), so that a result does not depend on which thread made it.
// Exported for the test interface only.
SORVEK_API void parallelFor(std::int64_t n, std::int64_t chunk, int slots, const RangeBody& body);

}  // namespace detail
}  // namespace sorvek
