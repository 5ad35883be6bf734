#!/usr/bin/env bash
# logged.sh LOG COMMAND...: runs COMMAND with its output going to LOG only;
# prints LOG when COMMAND fails. Exits with COMMAND's status.
set -uo pipefail
log="$1"
shift
mkdir -p "$(dirname "$log")"
if "$@" >"$log" 2>&1; then
  exit 0
else
  status=$?
  cat "$log"
  echo "failed (status $status): $* (output above, also in $log)"
  exit $status
fi
