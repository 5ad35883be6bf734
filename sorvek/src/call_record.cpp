#include "sorvek/export.h"

extern "C" SORVEK_API int sorvek_version(void) { return 1; }
