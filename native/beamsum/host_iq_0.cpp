/*
 * Instantiates fill_family for the host side, IQ data, delay law 0.
 */
#include "family_impl.h"

BEAMSUM_INSTANTIATE_FAMILY(Side::kHost, Data::kIQ, 0)
