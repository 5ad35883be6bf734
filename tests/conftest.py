import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from support import GENERATED, ROOT, native_entries, run_python  # noqa: E402,F401
