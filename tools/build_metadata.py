"""Metadata computed while pip builds the package.

The modules check NumPy's class sizes at import against those of the NumPy they
were built with; sizes differ between major versions of NumPy, so the built
package requires the NumPy it was built with or a later release of the same
major version.
"""
import re
import sys


def numpy_requirement(version):
    """The requirement for a build against NumPy `version` (a version text)."""
    m = re.match(r"(\d+)\.(\d+)[.\d]*([^+]*)", version)
    if not m:
        raise ValueError("unexpected NumPy version %r" % version)
    major, minor, suffix = int(m.group(1)), int(m.group(2)), m.group(3)
    # a pre-release comes before major.minor, so it is the floor itself
    floor = m.group(0) if re.search(r"(a|b|rc|dev)\d*", suffix) else "%d.%d" % (major, minor)
    return "numpy>=%s,<%d" % (floor, major + 1)


def dynamic_metadata(field, settings, project=None):
    if field != "dependencies":
        raise ValueError("this hook gives the dependencies only, not %r" % field)
    try:
        import numpy
    except ImportError as e:
        raise RuntimeError("NumPy cannot be imported by %s, the Python this build is for: %s"
                           % (sys.executable, e))
    return [numpy_requirement(numpy.__version__)]
