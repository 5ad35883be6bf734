// Fixed texts of the module: docstrings of the routed methods and messages.
#pragma once

namespace beamsum {

// Adjacent literals concatenate at compile time into one docstring. It holds the qualified name
// with the routed signature, then one sentence naming the data kind, the processor and the input
// and output types.
#define BEAMSUM_DOC(qual, what, where, takes, returns)                               \
    qual "(signatures, args, kwargs, defaults)\n\n        Reconstruct the " what     \
         " image on the " where ". Takes as input a " takes " and \n        returns a " \
         returns "\n        "

// [side][data kind]
constexpr const char* kMethodDocs[2][2] = {
    {BEAMSUM_DOC("_beamsum_host.call_reconstruct", "RF", "CPU", "numpy array", "numpy array"),
     BEAMSUM_DOC("_beamsum_host.call_reconstruct_iq", "IQ", "CPU", "numpy array", "numpy array")},
    {BEAMSUM_DOC("_beamsum_device.call_reconstruct", "RF", "GPU", "GPUarray", "GPUarray"),
     BEAMSUM_DOC("_beamsum_device.call_reconstruct_iq", "IQ", "GPU", "GPUarray", "GPUarray")},
};
#undef BEAMSUM_DOC

// These are printf-style formats. %.200s cuts each type name at 200 bytes. %zd is an item index,
// %d an axis and %s an argument name.
constexpr const char* kOutOfBounds = "Out of bounds on buffer access (axis %d)";
constexpr const char* kIntOverflow = "value too large to convert to int";
constexpr const char* kItemTypeMessage =
    "Item %zd of 'delay' has incorrect type (expected %.200s, got %.200s)";
constexpr const char* kNullDeviceAddress = "null device address for '%s'";

}  // namespace beamsum
