/*
 * Instantiates fill_family for the host side, RF data, delay law 2.
 */
#include "family_impl.h"

BEAMSUM_INSTANTIATE_FAMILY(Side::kHost, Data::kRF, 2)
