// Source lines and function names carried by the traceback entries of the
// routed methods, entries and bodies.
#pragma once

#include "combos.h"

namespace beamsum {

// Lines of one routed method's entries (the same for all its combinations).
struct EntryLines {
    int method;  // routed method: arguments, router, a failed body
    int raw_data, dummy, delay, interp, window, rf_image;
};

// Lines of one routed method's bodies for one delay law.
struct HostBodyLines {
    int override_check, delay_count, collection, raw_element, rf_element, result;
};
struct DeviceBodyLines {
    int override_check, frame_count, raw_ptr, rf_ptr, delay_count, collection;
};

// [data kind]
constexpr EntryLines kHostEntryLines[2] = {
    {25, 27, 28, 29, 30, 31, 32},
    {108, 110, 111, 112, 113, 114, 115},
};
constexpr EntryLines kDeviceEntryLines[2] = {
    {200, 0, 203, 204, 205, 206, 0},
    {270, 0, 273, 274, 275, 276, 0},
};

// [data kind][delay law]
constexpr HostBodyLines kHostBodyLines[2][kDelayLaws] = {
    {{25, 62, 63, 66, 71, 102}, {25, 74, 75, 78, 83, 102}, {25, 86, 87, 90, 95, 102}},
    {{108, 145, 146, 149, 154, 185}, {108, 157, 158, 161, 166, 185},
     {108, 169, 170, 173, 178, 185}},
};
constexpr DeviceBodyLines kDeviceBodyLines[2][kDelayLaws] = {
    {{200, 215, 222, 223, 229, 230}, {200, 215, 222, 223, 241, 242},
     {200, 215, 222, 223, 253, 254}},
    {{270, 285, 292, 293, 299, 300}, {270, 285, 292, 293, 311, 312},
     {270, 285, 292, 293, 323, 324}},
};

// Beamformer classes: readying, constructor arguments, conversion and engine,
// image shape.
struct ClassLines {
    int ready, arguments, conversion, image_shape;
};
constexpr ClassLines kHostClassLines = {10, 12, 16, 18};
constexpr ClassLines kDeviceClassLines = {190, 192, 196, 198};

constexpr const char* kMethodNames[2] = {"call_reconstruct", "call_reconstruct_iq"};
constexpr const char* kClassNames[2] = {"_beamsum_host", "_beamsum_device"};

// "kavri.core.natx.imaging.das.beamsum._beamsum_host.call_reconstruct" etc.
#define BEAMSUM_PATH "kavri.core.natx.imaging.das.beamsum"
constexpr const char* kMethodQualNames[2][2] = {
    {BEAMSUM_PATH "._beamsum_host.call_reconstruct", BEAMSUM_PATH "._beamsum_host.call_reconstruct_iq"},
    {BEAMSUM_PATH "._beamsum_device.call_reconstruct",
     BEAMSUM_PATH "._beamsum_device.call_reconstruct_iq"},
};

}  // namespace beamsum
