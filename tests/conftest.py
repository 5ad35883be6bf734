import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import GENERATED, ROOT, native_entries, run_python  # noqa: E402,F401


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "rss_bound: bounds the growth of the resident size (the sanitized run "
        "takes these with the allocator's quarantine off)")
