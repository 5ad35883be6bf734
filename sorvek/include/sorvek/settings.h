// How the host engines and prefilters run: their threads and the vector
// instructions of the engines.
#pragma once

#include "sorvek/export.h"

namespace sorvek {

// Threads that one call may use, the calling thread included. By default
// SORVEK_NUM_THREADS, else OMP_NUM_THREADS (its first number), else the
// processors this process may run on. Waiting threads sleep: they never spin.
SORVEK_API int numThreads();

// n >= 1 sets the count; n < 1 goes back to the default.
SORVEK_API void setNumThreads(int n);

// The vector instructions the engines use: on x86 "avx512", "avx2" or
// "sse2", the widest this processor has, or fewer when SORVEK_SIMD names fewer
// ("portable": plain C++ loops, which other processors use). Results can
// differ in the last bits from one set to another (fused multiply-adds); with
// one set they do not depend on the thread count.
SORVEK_API const char* vectorInstructions();

}  // namespace sorvek
