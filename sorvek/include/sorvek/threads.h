// Threads of the host engines and prefilters.
#pragma once

#include "sorvek/export.h"

namespace sorvek {

// Threads that one call may use, the calling thread included. By default
// SORVEK_NUM_THREADS, else OMP_NUM_THREADS (its first number), else the
// processors this process may run on. Waiting threads sleep: they never spin.
SORVEK_API int numThreads();

// n >= 1 sets the count; n < 1 goes back to the default.
SORVEK_API void setNumThreads(int n);

}  // namespace sorvek
