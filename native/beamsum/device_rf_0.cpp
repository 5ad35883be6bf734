/*
 * Instantiates fill_family for the device side, RF data, delay law 0.
 */
#include "family_impl.h"

BEAMSUM_INSTANTIATE_FAMILY(Side::kDevice, Data::kRF, 0)
