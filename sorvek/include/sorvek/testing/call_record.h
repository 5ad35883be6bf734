/* Record of the last calls into libsorvek, for tests.
 *
 * libsorvek keeps a copy of what reached its last `reconstruct` call (any
 * engine and instance) and of its last prefilter call, made on entry before
 * any work or check. Plain C, readable with ctypes:
 *
 *   size_t sorvek_call_record_size(void)
 *       sizeof(sorvek_call_record), to check a mirror of the layout.
 *   int sorvek_last_reconstruct(sorvek_call_record* out)
 *   int sorvek_last_prefilter(sorvek_call_record* out)
 *       Copy the record into *out; 1 when such a call was made since the last
 *       reset, else 0 with *out zeroed.
 *   size_t sorvek_last_delays(void* buf, size_t cap)
 *       Copy up to cap bytes of the delay vector of the last reconstruct call
 *       (nb_delays values of delay_size bytes, as passed, padding included)
 *       and return its full size in bytes. buf may be null when cap is 0.
 *   void sorvek_reset_calls(void)
 *       Forget both records.
 *
 * Small integers identify the instance: side 0 host, 1 device; element 0
 * float, 1 complex (std::complex<float> on the host, thrust::complex<float>
 * on the device); delay_law 0 PlaneWave2D, 1 PlaneWave3D, 2 DivergingWave;
 * scheme the InterpScheme value; window 0 Boxcar, 1 Hanning, 2 Hamming,
 * 3 IdentityWindow, 4 Selfridge2D, 5 Selfridge3D, 6 Tukey. Fields that do not
 * belong to a call are -1 (small integers) or 0 (addresses, counts, bytes).
 */
#ifndef SORVEK_TESTING_CALL_RECORD_H
#define SORVEK_TESTING_CALL_RECORD_H

#include <stddef.h>
#include <stdint.h>

#include "sorvek/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sorvek_call_record {
    uint64_t sequence;    /* 1, 2, ... over all recorded calls of the process */
    int32_t side;
    int32_t element;
    int32_t delay_law;    /* reconstruct */
    int32_t scheme;
    int32_t window;       /* reconstruct */
    int32_t nb_frames;    /* reconstruct */
    int32_t nb_channels;  /* prefilter */
    int32_t nb_samples;   /* prefilter */
    uint64_t engine;      /* reconstruct: address of the engine object */
    uint64_t data;        /* raw_data, or the prefiltered data */
    uint64_t image;       /* reconstruct: rf_image */
    uint64_t stream;      /* device prefilter */
    uint64_t nb_delays;   /* reconstruct: values in the delay vector */
    uint64_t delay_size;  /* reconstruct: bytes of one delay value */
    int32_t boundary;     /* prefilter: the boundary code (a signed char) */
    uint32_t interp_size; /* reconstruct: bytes of the interpolation value (24) */
    uint32_t window_size; /* reconstruct: bytes of the window value (0 for IdentityWindow) */
    uint32_t reserved;
    uint8_t interp_bytes[24];
    uint8_t window_bytes[32];
} sorvek_call_record;

SORVEK_API size_t sorvek_call_record_size(void);
SORVEK_API int sorvek_last_reconstruct(sorvek_call_record* out);
SORVEK_API int sorvek_last_prefilter(sorvek_call_record* out);
SORVEK_API size_t sorvek_last_delays(void* buf, size_t cap);
SORVEK_API void sorvek_reset_calls(void);

#ifdef __cplusplus
}
#endif

#endif
