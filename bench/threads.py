"""Cost of a small parallel job of libsorvek's thread team before and after the
team has grown large.

    python3 bench/threads.py [--jobs N] [--large N] [--work US]

In one process, through the test interface (sorvek_test_parallel_job):

  (a) a job of 2 pieces on 2 slots while the team has 1 helper thread
  (b) one job of N pieces on N slots (--large, default 64): the team grows to
      N - 1 helpers
  (c) the jobs of (a) again, with the grown team

Jobs of (a) and (c) come in two kinds: pieces that do nothing (the caller may
finish both before its helper wakes) and pieces that each wait busily for
--work microseconds (default 20), where the helper takes the second piece.
Each figure is the median over --jobs jobs (default 4000), timed one by one
inside the library after a few untimed ones. The team never shrinks, so (c)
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


def median_job_us(sv, work_ns, jobs):
    for _ in range(20):
        sv.parallel_job(2, 2, work_ns=work_ns)
    return statistics.median(sv.parallel_job(2, 2, work_ns=work_ns) for _ in range(jobs)) / 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--jobs", type=int, default=4000, help="timed jobs per figure")
    parser.add_argument("--large", type=int, default=64,
                        help="slots of the job that grows the team")
    parser.add_argument("--work", type=float, default=20.0,
                        help="busy microseconds per piece of the second kind")
    opts = parser.parse_args()

    sv = Sorvek()
    if not hasattr(sv.api, "sorvek_test_parallel_job"):
        sys.exit("%s: this build's test interface has no sorvek_test_parallel_job" % LIB_DIR)
    kinds = [("empty pieces", 0), ("pieces of %g us" % opts.work, int(opts.work * 1e3))]
    small = [median_job_us(sv, work, opts.jobs) for _, work in kinds]
    sv.parallel_job(opts.large, opts.large)
    grown = [median_job_us(sv, work, opts.jobs) for _, work in kinds]

    print("thread team of %s: jobs of 2 pieces on 2 slots, median of %d jobs"
          % (LIB_DIR, opts.jobs))
    print("  %d processors available, %s" % (len(os.sched_getaffinity(0)), platform.machine()))
    print("  %-20s %14s %14s %10s" % ("", "(a) 1 helper", "(c) %d helpers" % (opts.large - 1),
                                      "(c) / (a)"))
    for (name, _), a, c in zip(kinds, small, grown):
        ratio = c / a
        print("  %-20s %11.1f us %11.1f us %10.2f  (bar: under 1.5) %s"
              % (name, a, c, ratio, "met" if ratio < 1.5 else "NOT MET"))


if __name__ == "__main__":
    main()
