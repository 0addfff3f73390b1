#!/usr/bin/env bash
# Checks the systemd unit of tarvo-agentx with systemd-analyze verify: its
# directives, its sandboxing and its dependencies. The unit's ExecStart names
# the configured install path; the check points it at the built binary (the
# one line changed). Exits 77 (skipped) without systemd-analyze.
#
# Usage: unit_test.sh PATH_TO_tarvo-agentx.service PATH_TO_tarvo-agentx
set -uo pipefail
UNIT=${1:?usage: unit_test.sh UNIT BINARY}
BIN=${2:?usage: unit_test.sh UNIT BINARY}
command -v systemd-analyze >/dev/null || { echo "SKIP: systemd-analyze not installed"; exit 77; }
dir=$(mktemp -d /tmp/tarvo-agentx-unit.XXXXXX)
trap 'rm -rf "$dir"' EXIT
sed -E "s|^ExecStart=[^ ]*/tarvo-agentx |ExecStart=$BIN |" "$UNIT" >"$dir/tarvo-agentx.service"
grep -q "^ExecStart=$BIN " "$dir/tarvo-agentx.service" || { echo "FAIL: no ExecStart of tarvo-agentx in $UNIT"; exit 1; }
if ! out=$(systemd-analyze verify --man=no "$dir/tarvo-agentx.service" 2>&1) || [ -n "$out" ]; then
    echo "FAIL: systemd-analyze verify:"
    echo "$out"
    exit 1
fi
echo "ok: systemd-analyze verify finds nothing in the unit"
