"""Cost of a small parallel job of libsorvek's thread team before and after the
team has grown large.

    python3 bench/threads.py [--batches N] [--large N] [--work US]

In one process, through the test interface (sorvek_test_parallel_job):

  (a) a job of 2 pieces on 2 slots while the team has 1 helper thread
  (b) one job of N pieces on N slots (--large, default 64): the team grows to
      N - 1 helpers
  (c) the jobs of (a) again, with the grown team

Jobs of (a) and (c) come in two kinds: pieces that do nothing (the caller may
finish both before its helper wakes) and pieces that each wait busily for
--work microseconds (default 20), where the helper takes the second piece.
Jobs are timed inside the library in batches of about a millisecond; each
figure is the median over --batches batches (default 200), after as many
untimed ones. The team never shrinks, so (c)
must not pay for helpers the job does not use: the bar is (c) / (a) under 1.5.
Needs an in-place build (make build) for libsorvek and libsorvek_testapi, or
$SORVEK_LIB_DIR; other processes on the machine make the figures noisy.
"""
import argparse
import os
import platform
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "sorvek"))

from sorvek_ctypes import LIB_DIR, Sorvek  # noqa: E402


def batch_size(sv, work_ns):
    """Jobs that take about a millisecond."""
    n = 1
    while sv.parallel_job(2, 2, n, work_ns) < 1e6 and n < 1 << 20:
        n *= 2
    return n


def median_job_us(sv, work_ns, batch, batches):
    """Median over batches of the time per job, after as many untimed batches."""
    for _ in range(batches):
        sv.parallel_job(2, 2, batch, work_ns)
    times = [sv.parallel_job(2, 2, batch, work_ns) for _ in range(batches)]
    return statistics.median(times) / batch / 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=200, help="timed batches per figure")
    parser.add_argument("--large", type=int, default=64,
                        help="slots of the job that grows the team")
    parser.add_argument("--work", type=float, default=20.0,
                        help="busy microseconds per piece of the second kind")
    opts = parser.parse_args()

    sv = Sorvek()
    if not hasattr(sv.api, "sorvek_test_parallel_job"):
        sys.exit("%s: this build's test interface has no sorvek_test_parallel_job" % LIB_DIR)
    kinds = [("empty pieces", 0), ("pieces of %g us" % opts.work, int(opts.work * 1e3))]
    batches = [batch_size(sv, work) for _, work in kinds]
    small = [median_job_us(sv, work, n, opts.batches) for (_, work), n in zip(kinds, batches)]
    sv.parallel_job(opts.large, opts.large)
    grown = [median_job_us(sv, work, n, opts.batches) for (_, work), n in zip(kinds, batches)]

    print("thread team of %s: jobs of 2 pieces on 2 slots, median of %d batches"
          % (LIB_DIR, opts.batches))
    print("  %d processors available, %s" % (len(os.sched_getaffinity(0)), platform.machine()))
    print("  %-20s %7s %14s %14s %10s" % ("", "batch", "(a) 1 helper",
                                          "(c) %d helpers" % (opts.large - 1), "(c) / (a)"))
    for (name, _), n, a, c in zip(kinds, batches, small, grown):
        ratio = c / a
        print("  %-20s %7d %11.2f us %11.2f us %10.2f  (bar: under 1.5) %s"
              % (name, n, a, c, ratio, "met" if ratio < 1.5 else "NOT MET"))


if __name__ == "__main__":
    main()
