/*
 * Keeps the last reconstruct call and the last prefilter call in one process-wide store guarded by
 * a single mutex, and exposes them through C functions. The store functions stamp each record with
 * a shared, rising sequence number before copying it in, so readers can tell which call came
 * later. A reconstruct also keeps a byte copy of its delay laws. Readers copy out under the same
 * lock.
 */
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "call_record_internal.h"

// The record crosses the C boundary and is copied as bytes, so its size and these offsets are
// fixed. Moving a field would break readers built against them.
static_assert(sizeof(sorvek_call_record) == 160, "sorvek_call_record size");
static_assert(offsetof(sorvek_call_record, engine) == 40, "sorvek_call_record layout");
static_assert(offsetof(sorvek_call_record, boundary) == 88, "sorvek_call_record layout");
static_assert(offsetof(sorvek_call_record, interp_bytes) == 104, "sorvek_call_record layout");
static_assert(offsetof(sorvek_call_record, window_bytes) == 128, "sorvek_call_record layout");

namespace sorvek {
namespace detail {
namespace {

struct Records {
    std::mutex mutex;
    std::uint64_t sequence = 0;
    bool have_reconstruct = false;
    bool have_prefilter = false;
    sorvek_call_record reconstruct{};
    sorvek_call_record prefilter{};
    std::vector<unsigned char> delays;
};

Records& records() {
    // The function-local static is built on first use, and that construction is thread-safe, so
    // the store needs no init call.
    static Records r;
    return r;
}

}  // namespace

sorvek_call_record blankRecord() {
    sorvek_call_record r;
    std::memset(&r, 0, sizeof r);
    // The value -1 marks fields a call leaves unset, because 0 is a real value for side, element
    // and scheme.
    r.side = r.element = r.delay_law = r.scheme = r.window = -1;
    r.nb_frames = r.nb_channels = r.nb_samples = -1;
    r.boundary = -1;
    return r;
}

void storeReconstruct(sorvek_call_record& record, const void* delays, std::size_t delay_bytes) {
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // One counter serves both kinds of call, so sequence numbers stay unique across them.
    record.sequence = ++r.sequence;
    r.reconstruct = record;
    r.have_reconstruct = true;
    const auto* bytes = static_cast<const unsigned char*>(delays);
    r.delays.assign(bytes, bytes + delay_bytes);
}

void storePrefilter(sorvek_call_record& record) {
    Records& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    record.sequence = ++r.sequence;
    r.prefilter = record;
    r.have_prefilter = true;
}

}  // namespace detail
}  // namespace sorvek

using sorvek::detail::records;

namespace {

int copyRecord(bool have, const sorvek_call_record& record, sorvek_call_record* out) {
    // A null out only asks whether a record exists, and nothing is written.
    if (out == nullptr) return have ? 1 : 0;
    if (have)
        *out = record;
    else
        std::memset(out, 0, sizeof *out);
    return have ? 1 : 0;
}

}  // namespace

extern "C" {

SORVEK_API size_t sorvek_call_record_size(void) { return sizeof(sorvek_call_record); }

SORVEK_API int sorvek_last_reconstruct(sorvek_call_record* out) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return copyRecord(r.have_reconstruct, r.reconstruct, out);
}

SORVEK_API int sorvek_last_prefilter(sorvek_call_record* out) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    return copyRecord(r.have_prefilter, r.prefilter, out);
}

SORVEK_API size_t sorvek_last_delays(void* buf, size_t cap) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    const size_t n = r.delays.size();
    // At most cap bytes are copied, but the full size is returned, so a caller can pass null first
    // to size a buffer. For example, 96 stored bytes with cap 64 copies 64 and returns 96.
    if (buf != nullptr && n > 0) std::memcpy(buf, r.delays.data(), cap < n ? cap : n);
    return n;
}

SORVEK_API void sorvek_reset_calls(void) {
    auto& r = records();
    std::lock_guard<std::mutex> lock(r.mutex);
    // The sequence counter is kept, so numbers keep rising across resets.
    r.have_reconstruct = r.have_prefilter = false;
    r.delays.clear();
}

SORVEK_API int sorvek_version(void) { return 1; }

}  // extern "C"
