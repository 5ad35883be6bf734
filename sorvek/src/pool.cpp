#include "pool.h"

#include <fenv.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "sorvek/settings.h"

namespace sorvek {
namespace detail {
namespace {

constexpr int kMaxThreads = 1024;

// The leading positive number of an environment variable, else 0.
int threadsFromEnvironment(const char* name) {
    const char* text = std::getenv(name);
    if (text == nullptr) return 0;
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || n < 1) return 0;
    return static_cast<int>(std::min<long>(n, kMaxThreads));
}

int defaultThreads() {
    for (const char* name : {"SORVEK_NUM_THREADS", "OMP_NUM_THREADS"})
        if (const int n = threadsFromEnvironment(name)) return n;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

std::atomic<int> g_threads{0};  // 0: not set

struct Job {
    const RangeBody* body;
    std::int64_t n;
    std::int64_t chunk;
    std::atomic<std::int64_t> next{0};
    int helpers = 0;
    fenv_t env;  // the caller's floating-point environment
};

void runPieces(Job& job, int slot) {
    for (;;) {
        const std::int64_t begin = job.next.fetch_add(job.chunk, std::memory_order_relaxed);
        if (begin >= job.n) return;
        (*job.body)(slot, begin, std::min(job.n, begin + job.chunk));
    }
}

// Helpers block on a condition variable between jobs; a job is posted by
// raising the generation, and the caller sleeps until the helpers that joined
// it have left.
class Team {
public:
    void run(Job& job, int helpers) {
        std::unique_lock<std::mutex> own(running_, std::try_to_lock);
        if (own.owns_lock()) helpers = std::min(helpers, grow(helpers));
        if (!own.owns_lock() || helpers < 1) {
            runPieces(job, 0);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            job.helpers = helpers;
            job_ = &job;
            joined_ = 0;
            ++generation_;
        }
        wake_.notify_all();
        runPieces(job, 0);
        std::unique_lock<std::mutex> lock(mutex_);
        job_ = nullptr;
        done_.wait(lock, [this] { return active_ == 0; });
    }

private:
    // Starts helpers up to n; returns how many there are.
    int grow(int n) {
        while (helpers_ < n) {
            std::uint64_t seen;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                seen = generation_;
            }
            try {
                std::thread(&Team::serve, this, seen).detach();
            } catch (...) {
                break;
            }
            ++helpers_;
        }
        return helpers_;
    }

    void serve(std::uint64_t seen) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return generation_ != seen; });
            seen = generation_;
            if (job_ == nullptr || joined_ >= job_->helpers) continue;
            Job* job = job_;
            const int slot = ++joined_;
            ++active_;
            lock.unlock();
            fenv_t own;
            fegetenv(&own);
            fesetenv(&job->env);
            runPieces(*job, slot);
            fesetenv(&own);
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    std::mutex running_;  // one job at a time
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    Job* job_ = nullptr;
    std::uint64_t generation_ = 0;
    int joined_ = 0;
    int active_ = 0;
    int helpers_ = 0;  // only changed by the thread holding running_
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
