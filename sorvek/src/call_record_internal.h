// Recording of the calls that reach libsorvek (testing/call_record.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "sorvek/testing/call_record.h"
#include "type_lists.h"

namespace sorvek {
namespace detail {

// These are the values stored in a record's side field.
constexpr int kSideHost = 0;
constexpr int kSideDevice = 1;

// A record with every small integer -1 and everything else 0.
sorvek_call_record blankRecord();
void storeReconstruct(sorvek_call_record& record, const void* delays, std::size_t delay_bytes);
void storePrefilter(sorvek_call_record& record);

// The pointer is widened to 64 bits, so a record holds an address in the same field width whatever
// the pointer size.
inline std::uint64_t addressOf(const void* p) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p));
}

// Fills a blank record from one reconstruct call and stores it together with the delay laws as raw
// bytes. The interpolator and window are kept as their own bytes, bounded by the record's fixed
// buffers.
template <class T, class D, class I, class W>
void recordReconstruct(int side, const void* engine, const T* raw_data, int nb_frames,
                       const std::vector<D>& delays, const I& interp, const W& window,
                       const T* rf_image) {
    static_assert(sizeof(I) <= sizeof(sorvek_call_record::interp_bytes), "interp record");
    static_assert(sizeof(W) <= sizeof(sorvek_call_record::window_bytes), "window record");
    sorvek_call_record r = blankRecord();
    r.side = side;
    // The element is stored as components minus one, so a one-component element records 0 and a
    // two-component one records 1.
    r.element = ElementTraits<T>::kComponents - 1;
    r.delay_law = delayLawIndex<D>();
    r.scheme = static_cast<int32_t>(I::getScheme());
    r.window = windowIndex<W>();
    r.nb_frames = nb_frames;
    r.engine = addressOf(engine);
    r.data = addressOf(raw_data);
    r.image = addressOf(rf_image);
    r.nb_delays = delays.size();
    r.delay_size = sizeof(D);
    r.interp_size = sizeof(I);
    std::memcpy(r.interp_bytes, &interp, sizeof(I));
    // An empty window such as IdentityWindow has size 1 but no state. It leaves window_size at 0
    // and its buffer zeroed.
    if (!std::is_empty<W>::value) {
        r.window_size = sizeof(W);
        std::memcpy(r.window_bytes, &window, sizeof(W));
    }
    // The byte count is the number of laws times their size; for example, 128 laws of 16 bytes
    // gives 2048.
    storeReconstruct(r, delays.data(), delays.size() * sizeof(D));
}

template <class T>
void recordPrefilter(int side, InterpScheme scheme, const T* data, int nb_channels,
                     int nb_samples, char boundary, const void* stream) {
    sorvek_call_record r = blankRecord();
    r.side = side;
    r.element = ElementTraits<T>::kComponents - 1;
    r.scheme = static_cast<int32_t>(scheme);
    r.data = addressOf(data);
    r.nb_channels = nb_channels;
    r.nb_samples = nb_samples;
    // Converting through signed char stores a byte above 127 as the same negative value whatever
    // the signedness of char.
    r.boundary = static_cast<signed char>(boundary);
    r.stream = addressOf(stream);
    storePrefilter(r);
}

}  // namespace detail
}  // namespace sorvek
