// Test-only C interface over libsorvek for ctypes: builds engines and values
// from plain numbers and calls any reconstruct or prefilter instance.
//
// Numbering: device 0 host, 1 device engine; element 0 float, 1 complex
// (std::complex<float> on the host, thrust::complex<float> on the device);
// law 0 PlaneWave2D (c, angle, offset), 1 PlaneWave3D (c, angle_x, angle_y,
// offset), 2 DivergingWave (c, vs_x, vs_y, vs_z, offset); scheme the
// InterpScheme value; window 0 Boxcar, 1 Hanning, 2 Hamming, 3 IdentityWindow,
// 4 Selfridge2D, 5 Selfridge3D, 6 Tukey. Window arguments are the
// constructor's (window_raw 0) or the value's fields in order (window_raw 1).
// Functions returning int give 0 on success and -1 on a refused number or a
// thrown exception, whose text sorvek_test_last_error() gives.
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <thrust/complex.h>

#include "sorvek/beamformer/beamformer_device.h"
#include "sorvek/beamformer/beamformer_host.h"
#include "sorvek/export.h"
#include "sorvek/interpolation/prefilter.h"
#include "pool.h"
#include "sorvek/settings.h"
#include "type_lists.h"

namespace {

using namespace sorvek;

// Each thread keeps its own last error text, so a failure on one thread never overwrites the text
// another thread is about to read.
thread_local std::string g_error;

// Carries a type as an empty value, so generic lambdas can receive it through an `auto` parameter
// and recover it with `decltype(tag)::type`.
template <class X>
struct Tag {
    using type = X;
};

// Calls f(Tag<X>) with X the index-th type of the tuple; false for a bad index.
template <class... Ts, class F>
bool withType(std::tuple<Ts...>*, int index, F&& f) {
    // The comma fold visits the types left to right and bumps i once per type, so only the type at
    // position index is passed to f. For example, with index 1 over (float, complex) the second
    // type matches. A negative or too large index matches nothing and leaves hit false.
    int i = 0;
    bool hit = false;
    ((i++ == index ? (f(Tag<Ts>{}), hit = true) : false), ...);
    return hit;
}

// Takes the tuple as a template argument; the null pointer exists only so the overload above can
// deduce Ts.
template <class Tuple, class F>
bool withType(int index, F&& f) {
    return withType(static_cast<Tuple*>(nullptr), index, std::forward<F>(f));
}

// Turns a runtime scheme number into a compile-time InterpScheme constant by comparing it with
// every value 0 to kNbInterpSchemes-1; any number outside that range calls nothing and returns
// false.
template <int... Ss, class F>
bool withScheme(std::integer_sequence<int, Ss...>, int scheme, F&& f) {
    bool hit = false;
    ((scheme == Ss ? (f(std::integral_constant<InterpScheme, InterpScheme(Ss)>{}), hit = true)
                   : false),
     ...);
    return hit;
}

template <class F>
bool withScheme(int scheme, F&& f) {
    return withScheme(std::make_integer_sequence<int, kNbInterpSchemes>{}, scheme,
                      std::forward<F>(f));
}

// Chooses the engine class and element type together, because the host engine takes std::complex
// and the device engine takes thrust::complex for the same element number 1.
template <class F>
bool withSide(int device, int element, F&& f) {
    if (element != 0 && element != 1) return false;
    if (device == 0) {
        using Elements = std::tuple<float, std::complex<float>>;
        return withType<Elements>(element, [&](auto t) { f(Tag<BeamformerHost>{}, t); });
    }
    if (device == 1) {
        using Elements = std::tuple<float, thrust::complex<float>>;
        return withType<Elements>(element, [&](auto t) { f(Tag<BeamformerDevice>{}, t); });
    }
    // Any device other than 0 or 1 is refused here.
    return false;
}

// Gives the number of floats one delay law takes from a flat argument array; any type that is
// neither plane wave counts 5, which is what the DivergingWave branch of makeDelayLaw reads.
template <class D>
constexpr int delayArgCount() {
    return std::is_same<D, PlaneWave2D>::value ? 3 : std::is_same<D, PlaneWave3D>::value ? 4 : 5;
}

template <class D>
D makeDelayLaw(const float* a) {
    // DivergingWave packs a[1..3] into one float3, so its five floats become three constructor
    // arguments.
    if constexpr (std::is_same<D, PlaneWave2D>::value)
        return PlaneWave2D(a[0], a[1], a[2]);
    else if constexpr (std::is_same<D, PlaneWave3D>::value)
        return PlaneWave3D(a[0], a[1], a[2], a[3]);
    else
        return DivergingWave(a[0], float3{a[1], a[2], a[3]}, a[4]);
}

// Gives the number of floats the caller must supply for a window.
template <class W>
constexpr int windowArgCount(bool raw) {
    // Windows with no data members take no arguments in either mode.
    if (std::is_empty<W>::value) return 0;
    // In raw mode the count is the object size in floats, so a window holding two floats takes 2.
    if (raw) return sizeof(W) / sizeof(float);
    return std::is_same<W, Selfridge3D>::value                                       ? 3
           : std::is_same<W, Selfridge2D>::value || std::is_same<W, Tukey>::value ? 2
                                                                                    : 1;
}

template <class W>
W makeWindow(const float* a, bool raw) {
    // Value-initialised first, so empty windows come back as a default object without reading a.
    W w{};
    if constexpr (!std::is_empty<W>::value) {
        if (raw) {
            // Copies sizeof(W) bytes straight into the object, so a must list the fields in
            // declaration order with no gaps.
            std::memcpy(static_cast<void*>(&w), a, sizeof(W));
        } else if constexpr (std::is_same<W, Selfridge3D>::value) {
            w = W(a[0], a[1], a[2]);
        } else if constexpr (std::is_same<W, Selfridge2D>::value || std::is_same<W, Tukey>::value) {
            w = W(a[0], a[1]);
        } else {
            w = W(a[0]);
        }
    }
    return w;
}

// The wrapped callable returns false for an unrecognised number and true otherwise; the result
// becomes 0 or -1, and on -1 the matching text is stored in g_error for sorvek_test_last_error.
template <class F>
int guarded(F&& f) {
    try {
        if (!f()) {
            g_error = "argument out of range";
            return -1;
        }
        return 0;
    } catch (const std::exception& e) {
        g_error = e.what();
    } catch (...) {
        g_error = "unknown exception";
    }
    return -1;
}

// A count of zero or below gives an empty vector without touching p, so a null pointer is accepted
// when its count is not positive.
std::vector<float> copyOf(const float* p, std::int64_t n) {
    return n > 0 ? std::vector<float>(p, p + n) : std::vector<float>();
}

}  // namespace

extern "C" {

// The pointer belongs to the calling thread's string and may change once that thread records
// another failure.
SORVEK_API const char* sorvek_test_last_error(void) { return g_error.c_str(); }

SORVEK_API void* sorvek_test_engine_new(int device, const float* positions, std::int64_t n_pos,
                                        const float* t_axis, std::int64_t n_t, const float* x,
                                        std::int64_t nx, const float* y, std::int64_t ny,
                                        const float* z, std::int64_t nz) {
    void* engine = nullptr;
    guarded([&] {
        // The five arrays are copied before construction, so the caller's buffers can be released
        // as soon as this returns.
        auto args = std::make_tuple(copyOf(positions, n_pos), copyOf(t_axis, n_t), copyOf(x, nx),
                                    copyOf(y, ny), copyOf(z, nz));
        auto make = [&](auto tag) {
            using E = typename decltype(tag)::type;
            // std::apply expands the tuple in order (positions, time axis, x, y, z) and moves each
            // vector into the new engine's constructor.
            engine = std::apply([](auto&... v) { return new E(std::move(v)...); }, args);
        };
        if (device == 0)
            make(Tag<BeamformerHost>{});
        else if (device == 1)
            make(Tag<BeamformerDevice>{});
        // The engine stays null for a device other than 0 or 1, which guarded reports as out of
        // range; on an exception null is also returned.
        return engine != nullptr;
    });
    return engine;
}

// The device must be the one given at creation, since it decides which destructor runs; any other
// value deletes nothing.
SORVEK_API void sorvek_test_engine_free(void* engine, int device) {
    if (device == 0) delete static_cast<BeamformerHost*>(engine);
    if (device == 1) delete static_cast<BeamformerDevice*>(engine);
}

// E, S, nx, ny, nz.
SORVEK_API void sorvek_test_engine_extents(const void* engine, int device, std::uint64_t* out) {
    // Both engine classes convert to BeamformerGeometry, so one code path reads the extents of
    // either.
    const BeamformerGeometry* g = nullptr;
    if (device == 0) g = static_cast<const BeamformerHost*>(engine);
    if (device == 1) g = static_cast<const BeamformerDevice*>(engine);
    // An unknown device leaves out untouched.
    if (g == nullptr) return;
    const std::uint64_t v[5] = {g->nb_elements(), g->nb_samples(), g->nx(), g->ny(), g->nz()};
    // out must have room for five uint64 values, in the order elements, samples, nx, ny, nz.
    std::memcpy(out, v, sizeof v);
}

SORVEK_API std::uint64_t sorvek_test_engine_sizeof(int device) {
    // Any device value other than 0 reports the device engine's size.
    return device == 0 ? sizeof(BeamformerHost) : sizeof(BeamformerDevice);
}

SORVEK_API int sorvek_test_delay_args(int law) {
    int n = -1;
    // n stays -1 when law is not a valid index into DelayLawTypes.
    withType<detail::DelayLawTypes>(law, [&](auto d) { n = delayArgCount<typename decltype(d)::type>(); });
    return n;
}

SORVEK_API int sorvek_test_window_args(int window, int raw) {
    int n = -1;
    // raw is treated as a flag, and n stays -1 for an unknown window number.
    withType<detail::WindowTypes>(
        window, [&](auto w) { n = windowArgCount<typename decltype(w)::type>(raw != 0); });
    return n;
}

SORVEK_API int sorvek_test_reconstruct(void* engine, int device, int element, int law, int scheme,
                                       int window, const void* raw_data, int nb_frames,
                                       const float* delay_args, std::int64_t nb_delays,
                                       float first, float last, std::uint64_t nb_samples,
                                       float fs, const float* window_args, int window_raw,
                                       void* rf_image) {
    // Dispatch nests device and element, then law, then scheme, then window. hit is set only in
    // the innermost call, so one bad number at any level returns -1 without calling reconstruct.
    return guarded([&] {
        bool hit = false;
        withSide(device, element, [&](auto engine_tag, auto element_tag) {
            using E = typename decltype(engine_tag)::type;
            using T = typename decltype(element_tag)::type;
            withType<detail::DelayLawTypes>(law, [&](auto law_tag) {
                using D = typename decltype(law_tag)::type;
                std::vector<D> delays;
                // delay_args holds nb_delays records laid end to end; with PlaneWave2D and
                // nb_delays 2 it reads 6 floats, and the second law starts at delay_args[3].
                for (std::int64_t i = 0; i < nb_delays; ++i)
                    delays.push_back(makeDelayLaw<D>(delay_args + i * delayArgCount<D>()));
                withScheme(scheme, [&](auto s) {
                    // One interpolator is built per call from first, last, nb_samples and fs, and
                    // all frames and laws share it.
                    const InterpFunctor<decltype(s)::value> interp(first, last, nb_samples, fs);
                    withType<detail::WindowTypes>(window, [&](auto window_tag) {
                        using W = typename decltype(window_tag)::type;
                        // raw_data and rf_image are read as the chosen element type, so the caller
                        // must size both buffers for that type and this engine's extents.
                        static_cast<E*>(engine)->reconstruct(
                            static_cast<const T*>(raw_data), nb_frames, delays, interp,
                            makeWindow<W>(window_args, window_raw != 0), static_cast<T*>(rf_image));
                        hit = true;
                    });
                });
            });
        });
        return hit;
    });
}

SORVEK_API int sorvek_test_prefilter(int device, int element, int scheme, void* data,
                                     int nb_channels, int nb_samples, char boundary) {
    return guarded([&] {
        bool hit = false;
        withScheme(scheme, [&](auto s) {
            constexpr InterpScheme S = decltype(s)::value;
            // Any other device and element pair returns from the lambda before hit is set, which
            // makes the call return -1.
            if (device == 0 && element == 0)
                prefilterChannelHost<S>(static_cast<float*>(data), nb_channels, nb_samples, boundary);
            else if (device == 0 && element == 1)
                prefilterChannelHost<S>(static_cast<std::complex<float>*>(data), nb_channels,
                                        nb_samples, boundary);
            else if (device == 1 && element == 0)
                prefilterChannelDevice<S>(static_cast<float*>(data), nb_channels, nb_samples,
                                          boundary, nullptr);
            else if (device == 1 && element == 1)
                prefilterChannelDevice<S>(static_cast<thrust::complex<float>*>(data), nb_channels,
                                          nb_samples, boundary, nullptr);
            else
                return;
            hit = true;
        });
        return hit;
    });
}

// The row (float or complex) interpolated by InterpFunctor<scheme> at n times.
SORVEK_API int sorvek_test_interpolate(int element, int scheme, float first, float last,
                                       std::uint64_t nb_samples, float fs, const void* row,
                                       std::uint64_t row_len, const float* times, std::int64_t n,
                                       void* out) {
    return guarded([&] {
        bool hit = false;
        withScheme(scheme, [&](auto s) {
            const InterpFunctor<decltype(s)::value> interp(first, last, nb_samples, fs);
            // Only host element types are used, so complex rows must be laid out as
            // std::complex<float>.
            withType<std::tuple<float, std::complex<float>>>(element, [&](auto element_tag) {
                using T = typename decltype(element_tag)::type;
                // Each time is interpolated against the same row of row_len values; out must hold
                // n values of the element type.
                for (std::int64_t i = 0; i < n; ++i)
                    static_cast<T*>(out)[i] = interp(static_cast<const T*>(row), row_len, times[i]);
                hit = true;
            });
        });
        return hit;
    });
}

SORVEK_API int sorvek_test_window_weight(int window, const float* args, int raw,
                                         const float* pos_im, const float* pos_td, float* out) {
    return guarded([&] {
        // The dispatch result is returned directly, so an unknown window number gives -1. The
        // window is built from args and then weighted at an image point and a transducer point,
        // three floats each.
        return withType<detail::WindowTypes>(window, [&](auto window_tag) {
            using W = typename decltype(window_tag)::type;
            *out = makeWindow<W>(args, raw != 0)(float3{pos_im[0], pos_im[1], pos_im[2]},
                                                  float3{pos_td[0], pos_td[1], pos_td[2]});
        });
    });
}

SORVEK_API int sorvek_test_delay(int law, const float* args, const float* pos_im,
                                 const float* pos_td, float* out) {
    return guarded([&] {
        // The delay law is built from one argument record (see sorvek_test_delay_args) and
        // evaluated at one image point and one transducer point.
        return withType<detail::DelayLawTypes>(law, [&](auto law_tag) {
            using D = typename decltype(law_tag)::type;
            *out = makeDelayLaw<D>(args)(float3{pos_im[0], pos_im[1], pos_im[2]},
                                         float3{pos_td[0], pos_td[1], pos_td[2]});
        });
    });
}

// Forwards to the library's thread setting, which applies to later parallel work.
SORVEK_API void sorvek_test_set_num_threads(int n) { sorvek::setNumThreads(n); }

SORVEK_API int sorvek_test_max_threads(void) { return sorvek::numThreads(); }

SORVEK_API const char* sorvek_test_vector_instructions(void) {
    return sorvek::vectorInstructions();
}

// Runs `repeats` jobs of the thread team, each of `pieces` pieces of one index
// on at most `slots` slots, and returns the nanoseconds they took. Every piece
// waits busily for `work_ns` nanoseconds. With `counts` (pieces values) every
// run of a piece adds one to its count; with `faults` it receives the pieces
// run on a slot outside [0, slots) or on a slot that another thread used in
// the same job.
SORVEK_API std::int64_t sorvek_test_parallel_job(int slots, std::int64_t pieces, int repeats,
                                                 std::int64_t work_ns, std::int32_t* counts,
                                                 std::int64_t* faults) {
    // The address of this thread_local byte differs from thread to thread, so it serves as an
    // owner tag in the slot table.
    static thread_local char self;
    // The slot table exists only when faults are requested; otherwise it stays empty and is never
    // indexed.
    std::vector<std::atomic<const char*>> owner(faults != nullptr && slots > 0 ? slots : 0);
    std::atomic<std::int64_t> bad{0};
    const detail::RangeBody body = [&](int slot, std::int64_t begin, std::int64_t end) {
        if (faults != nullptr) {
            const char* expected = nullptr;
            // The range test comes first, so owner is never indexed out of range. compare_exchange
            // claims a free slot for this thread; if another thread already holds it, expected
            // receives that thread's tag, which differs from &self, and the pieces count as
            // faults.
            if (slot < 0 || slot >= slots ||
                (!owner[slot].compare_exchange_strong(expected, &self) && expected != &self))
                bad.fetch_add(end - begin);
        }
        if (work_ns > 0) {
            // The wait scales with the range length, so three pieces with work_ns 100 spin for 300
            // ns.
            const auto until = std::chrono::steady_clock::now() +
                               std::chrono::nanoseconds(work_ns * (end - begin));
            while (std::chrono::steady_clock::now() < until) {
            }
        }
        // counts is the caller's plain int32 array, so a GCC atomic builtin does the increments.
        // Relaxed order is enough because only the final totals are read.
        if (counts != nullptr)
            for (std::int64_t i = begin; i < end; ++i)
                __atomic_fetch_add(&counts[i], 1, __ATOMIC_RELAXED);
    };
    std::chrono::nanoseconds took{0};
    for (int r = 0; r < repeats; ++r) {
        // Clearing owners before each repeat confines the ownership check to a single job.
        for (auto& o : owner) o.store(nullptr);
        // Only the parallelFor call is timed; the slot reset above is excluded.
        const auto start = std::chrono::steady_clock::now();
        detail::parallelFor(pieces, 1, slots, body);
        took += std::chrono::steady_clock::now() - start;
    }
    // Faults are summed over all repeats, not reported per job.
    if (faults != nullptr) *faults = bad.load();
    return took.count();
}

}  // extern "C"
