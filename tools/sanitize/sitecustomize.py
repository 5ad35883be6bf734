"""Read at start-up by every Python process of the sanitized test run
(tools/sanitize.sh puts this folder on PYTHONPATH).

ASan and UBSan are two runtimes here, each with its own report file, and both
export __sanitizer_set_report_path: a call by that name reaches ASan's, loaded
first, so UBSan keeps writing to standard error, which pytest and the tests
capture. This sets UBSan's own report file to where ASan's reports go.
"""
import ctypes
import os

_reports = os.environ.get("KAVRI_SANITIZER_REPORTS")
_ubsan = os.environ.get("KAVRI_UBSAN_RUNTIME")
if _reports and _ubsan:
    ctypes.CDLL(_ubsan).__sanitizer_set_report_path(_reports.encode())
