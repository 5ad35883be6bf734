#include "pool.h"

#include <fenv.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "environment.h"
#include "sorvek/settings.h"

namespace sorvek {
namespace detail {
namespace {

constexpr int kMaxThreads = 1024;

enum class Setting { kUnset, kNotUnderstood, kCapped, kCount };

// A thread count of the environment: one positive whole number, or with
// `list` a comma list of them (as OMP_NUM_THREADS takes) whose first counts.
// White space may stand around each number.
Setting threadSetting(const char* name, bool list, int& count) {
    std::string_view text = environmentSetting(name);
    if (text.empty()) return Setting::kUnset;
    bool first = true;
    long long value = 0;
    for (;;) {
        const std::size_t comma = list ? text.find(',') : std::string_view::npos;
        const std::string_view number = trimmed(text.substr(0, comma));
        long long n = 0;
        for (const char c : number) {
            if (c < '0' || c > '9') return Setting::kNotUnderstood;
            n = std::min(n * 10 + (c - '0'), 1LL << 40);
        }
        if (number.empty() || n < 1) return Setting::kNotUnderstood;
        if (first) value = n;
        first = false;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    count = static_cast<int>(std::min<long long>(value, kMaxThreads));
    return value > kMaxThreads ? Setting::kCapped : Setting::kCount;
}

int processorThreads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

// SORVEK_NUM_THREADS, else OMP_NUM_THREADS, else the processors this process
// may run on; a value on the way that is not understood is said.
int defaultThreads() {
    char above[48], capped[32];
    std::snprintf(above, sizeof above, "is more than %d threads", kMaxThreads);
    std::snprintf(capped, sizeof capped, "%d threads", kMaxThreads);
    int own = 0, omp = 0;
    const Setting own_setting = threadSetting("SORVEK_NUM_THREADS", false, own);
    if (own_setting == Setting::kCapped) reportSetting("SORVEK_NUM_THREADS", above, capped);
    if (own_setting == Setting::kCapped || own_setting == Setting::kCount) return own;

    const Setting omp_setting = threadSetting("OMP_NUM_THREADS", true, omp);
    const bool from_omp = omp_setting == Setting::kCapped || omp_setting == Setting::kCount;
    const int n = from_omp ? omp : processorThreads();
    char instead[96];
    if (from_omp)
        std::snprintf(instead, sizeof instead, "%d threads from OMP_NUM_THREADS", n);
    else
        std::snprintf(instead, sizeof instead,
                      "%d threads, the processors this process may run on", n);
    if (own_setting == Setting::kNotUnderstood)
        reportSetting("SORVEK_NUM_THREADS", "is not a positive whole number", instead);
    if (omp_setting == Setting::kNotUnderstood)
        reportSetting("OMP_NUM_THREADS",
                      "is not a positive whole number or a comma list of them", instead);
    if (omp_setting == Setting::kCapped) reportSetting("OMP_NUM_THREADS", above, capped);
    return n;
}

std::atomic<int> g_threads{0};  // 0: not set

struct Job {
    const RangeBody* body;
    std::int64_t n;
    std::int64_t chunk;
    std::atomic<std::int64_t> next{0};
    int pending = 0;  // helpers handed the job that have not left it
    fenv_t env;       // the caller's floating-point environment
};

void runPieces(Job& job, int slot) {
    for (;;) {
        const std::int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.n) return;
        (*job.body)(slot, begin, std::min(job.n, begin + job.chunk));
    }
}

// Where one helper sleeps between jobs.
struct alignas(64) Seat {
    std::mutex mutex;
    std::condition_variable wake;
    Job* job = nullptr;  // handed to this helper, not yet taken
    int slot = 0;
};

// Every helper sleeps on a seat of its own. A job is handed to the first
// helpers it needs, one wake-up each, so that its cost does not depend on how
// many helpers earlier jobs started. Once the caller finds no pieces left it
// takes the job back from the helpers that have not woken yet, and sleeps
// until those that took it have left.
class Team {
public:
    void run(Job& job, int helpers) {
        std::unique_lock<std::mutex> own(running_, std::try_to_lock);
        if (own.owns_lock()) helpers = std::min(helpers, grow(helpers));
        if (!own.owns_lock() || helpers < 1) {
            runPieces(job, 0);
            return;
        }
        job.pending = helpers;  // published to each helper by its seat's mutex
        for (int i = 0; i < helpers; ++i) {
            Seat& seat = *seats_[i];
            {
                std::lock_guard<std::mutex> lock(seat.mutex);
                seat.job = &job;
                seat.slot = i + 1;
            }
            seat.wake.notify_one();
        }
        runPieces(job, 0);
        int taken_back = 0;
        for (int i = 0; i < helpers; ++i) {
            Seat& seat = *seats_[i];
            std::lock_guard<std::mutex> lock(seat.mutex);
            if (seat.job == &job) {
                seat.job = nullptr;
                ++taken_back;
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        job.pending -= taken_back;
        done_.wait(lock, [&] { return job.pending == 0; });
    }

private:
    // Starts helpers up to n; returns how many there are.
    int grow(int n) {
        while (static_cast<int>(seats_.size()) < n) {
            const std::size_t before = seats_.size();
            try {
                seats_.push_back(std::make_unique<Seat>());
                std::thread(&Team::serve, this, std::ref(*seats_.back())).detach();
            } catch (...) {
                while (seats_.size() > before) seats_.pop_back();
                break;
            }
        }
        return static_cast<int>(seats_.size());
    }

    void serve(Seat& seat) {
        std::unique_lock<std::mutex> lock(seat.mutex);
        for (;;) {
            seat.wake.wait(lock, [&] { return seat.job != nullptr; });
            Job& job = *seat.job;
            const int slot = seat.slot;
            seat.job = nullptr;
            lock.unlock();
            fenv_t own;
            fegetenv(&own);
            fesetenv(&job.env);
            runPieces(job, slot);
            fesetenv(&own);
            {
                // the caller may return as soon as this is released
                std::lock_guard<std::mutex> done(mutex_);
                if (--job.pending == 0) done_.notify_one();
            }
            lock.lock();
        }
    }

    std::mutex running_;  // one job at a time
    std::vector<std::unique_ptr<Seat>> seats_;  // only used by the thread holding running_
    std::mutex mutex_;
    std::condition_variable done_;
};

// Never destroyed: helpers may still wait on it when the process exits.
std::atomic<Team*> g_team{nullptr};
std::once_flag g_team_once;

// A child of fork has none of the helpers: it starts a team of its own.
void afterForkInChild() { g_team.store(new Team, std::memory_order_release); }

Team& team() {
    std::call_once(g_team_once, [] {
        g_team.store(new Team, std::memory_order_release);
        pthread_atfork(nullptr, nullptr, afterForkInChild);
    });
    return *g_team.load(std::memory_order_acquire);
}

}  // namespace

int threadSlots(bool parallel, std::int64_t pieces) {
    if (!parallel || pieces <= 1) return 1;
    return static_cast<int>(std::min<std::int64_t>(numThreads(), pieces));
}

void parallelFor(std::int64_t n, std::int64_t chunk, int slots, const RangeBody& body) {
    if (n <= 0) return;
    Job job;
    job.body = &body;
    job.n = n;
    job.chunk = std::max<std::int64_t>(chunk, 1);
    const std::int64_t pieces = (n + job.chunk - 1) / job.chunk;
    const int helpers = static_cast<int>(std::min<std::int64_t>(slots, pieces)) - 1;
    if (helpers < 1) {
        runPieces(job, 0);
        return;
    }
    fegetenv(&job.env);
    team().run(job, helpers);
}

}  // namespace detail

int numThreads() {
    const int n = detail::g_threads.load(std::memory_order_relaxed);
    if (n > 0) return n;
    static const int fallback = detail::defaultThreads();
    return fallback;
}

void setNumThreads(int n) {
    detail::g_threads.store(n > 0 ? std::min(n, detail::kMaxThreads) : 0,
                            std::memory_order_relaxed);
}

}  // namespace sorvek
