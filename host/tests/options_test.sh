#!/usr/bin/env bash
# Checks what an administrator meets when starting tarvo-agentx, without a
# master agent or privileges: --help and --version, bad options and bad
# configuration files refused with a clear error (code 2), the configuration
# file's options with the command line's winning, the failed-connect warning
# naming its socket, no MIB warning, a stop by SIGTERM within a second, and
# detaching from the terminal without -f.
#
# Usage: options_test.sh PATH_TO_tarvo-agentx VERSION
set -uo pipefail
BIN=${1:?usage: options_test.sh BINARY VERSION}
VERSION=${2:?usage: options_test.sh BINARY VERSION}
dir=$(mktemp -d /tmp/tarvo-agentx-options.XXXXXX)
daemon_pid=
cleanup() { [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null; rm -rf "$dir"; }
trap cleanup EXIT
unset MIBS MIBDIRS
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# expected code | what stdout or stderr must hold | arguments
cat >"$dir/bad.conf" <<CONF
ping-interval = 2
nope = 1
CONF
cat >"$dir/badvalue.conf" <<CONF
# a comment
ping-interval = 0
CONF
cat >"$dir/novalue.conf" <<CONF
agentx-socket
CONF
CASES=(
    "0|tarvo-agentx $VERSION|--version"
    "0|tarvo-agentx $VERSION|-V"
    "0|--agentx-socket=SOCKET|--help"
    "0|--ping-interval=SECS|-h"
    "2|invalid value '0' for --ping-interval (a whole number of seconds from 1 to 3600)|-p 0"
    "2|invalid value '61x' for --ping-interval|--ping-interval=61x"
    "2|invalid value '256' for --who (a whole number from 0 to 255)|--who 256"
    "2|invalid value '4,x' for --trace-flags|-T 4,x"
    "2|invalid value '-1' for --trace-flags|-T -1"
    "2|invalid value '0' for --rcvbuf|-B 0"
    "2|invalid value '' for --agentx-socket (a socket address)|--agentx-socket="
    "2|tarvo-agentx: unrecognized option '--bogus'|--bogus"
    "2|tarvo-agentx: invalid option -- 'q'|-q"
    "2|tarvo-agentx: option requires an argument -- 'x'|-x"
    "2|unexpected argument 'extra'|-f extra"
    "2|cannot read $dir/absent.conf|-c $dir/absent.conf"
    "2|$dir/bad.conf:2: unknown option 'nope'|--config $dir/bad.conf"
    "2|$dir/badvalue.conf:2: invalid value '0' for --ping-interval|-c $dir/badvalue.conf"
    "2|$dir/novalue.conf:1: agentx-socket needs a value|-c $dir/novalue.conf"
    "2|tarvo-agentx: cannot write --stats-file $dir/absent/stats: No such file or directory|-f -s $dir/absent/stats"
    "2|tarvo-agentx: cannot write --stats-file $dir: Is a directory|-f -s $dir"
)
case_failures=$failures
for c in "${CASES[@]}"; do
    IFS='|' read -r want_rc want_text args <<<"$c"
    # shellcheck disable=SC2086 # the arguments are split on purpose
    out=$(timeout 5 "$BIN" $args 2>&1)
    rc=$?
    if [ "$rc" -eq "$want_rc" ] && grep -qF -- "$want_text" <<<"$out" && ! grep -qF -- "$BIN" <<<"$out"; then
        [ "$rc" -eq 0 ] || grep -qF "Try 'tarvo-agentx --help'." <<<"$out" || [ "${args:0:2}" = "-c" ] ||
            [ "${args:0:8}" = "--config" ] || [ "${args:0:5}" = "-f -s" ] || fail "'$args' gives no hint to --help: $out"
    else
        fail "'$args': code $rc (want $want_rc), output: $out"
    fi
done
[ "$failures" -eq "$case_failures" ] && pass "${#CASES[@]} cases of options and configuration files"

# Runs the subagent in the foreground for a moment; its standard error in
# $dir/run.log.
run_briefly() {
    timeout -k 3 -s TERM 1.5 "$BIN" -f -p 1 "$@" >"$dir/run.log" 2>&1
}
# Without a master: one warning that names the socket and says why (over
# 1.5 s, with retries every second), no MIB warning, and no "running", which
# waits for the master to accept the registrations.
run_briefly -x "$dir/none.sock"
if [ "$(grep -cF "Failed to connect to the agentx master agent ($dir/none.sock): No such file or directory" "$dir/run.log")" -eq 1 ] &&
   ! grep -q "NIL" "$dir/run.log" && ! grep -qi "Cannot find module" "$dir/run.log" &&
   ! grep -q "running" "$dir/run.log"; then
    pass "without a master one warning names the socket and the reason, no MIB warning, no 'running'"
else
    fail "failed connect: $(head -5 "$dir/run.log")"
fi
# A socket that refuses (nothing listens on it) is named with that reason.
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$dir/dead.sock"
run_briefly -x "$dir/dead.sock"
grep -qF "Failed to connect to the agentx master agent ($dir/dead.sock): Connection refused" "$dir/run.log" &&
    pass "a socket nobody listens on is named with 'Connection refused'" ||
    fail "refused connect: $(head -3 "$dir/run.log")"
# Where a master listens on the default socket (the host's snmpd), the
# subagent would join it: the check is left out.
if [ -S /var/agentx/master ]; then
    echo "note: a master listens on /var/agentx/master; the default socket's warning not checked"
else
    run_briefly
    grep -qF "Failed to connect to the agentx master agent (/var/agentx/master)" "$dir/run.log" &&
        pass "the default socket is named too" || fail "default socket: $(head -3 "$dir/run.log")"
fi

cat >"$dir/good.conf" <<CONF
agentx-socket = $dir/from-file.sock   # the master
ping-interval = 1
foreground = yes
CONF
run_briefly -c "$dir/good.conf"
file_ok=$(grep -cF "($dir/from-file.sock)" "$dir/run.log")
run_briefly -c "$dir/good.conf" --agentx-socket "$dir/from-line.sock"
if [ "$file_ok" -gt 0 ] && grep -qF "($dir/from-line.sock)" "$dir/run.log" && ! grep -qF "from-file" "$dir/run.log"; then
    pass "the configuration file sets the socket, the command line overrides it"
else
    fail "configuration file: $file_ok lines name the file's socket; $(head -3 "$dir/run.log")"
fi

"$BIN" -f -p 1 -x "$dir/none.sock" -s "$dir/stats" >"$dir/term.log" 2>&1 &
pid=$!
sleep 0.5
t0=$(date +%s%N)
kill -TERM "$pid"
wait "$pid"
rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
if [ "$rc" -eq 0 ] && [ "$ms" -lt 1000 ] && [ -s "$dir/stats" ]; then
    pass "SIGTERM ends it in ${ms} ms with its statistics written"
else
    fail "SIGTERM: exit $rc after ${ms} ms; $(head -3 "$dir/term.log")"
fi

# --syslog where the system log cannot be reached (no /dev/log, in a mount
# namespace of its own): one warning, then the log on standard error.
if unshare -m true 2>/dev/null || unshare -rm true 2>/dev/null; then
    userns=; unshare -m true 2>/dev/null || userns=-r
    # shellcheck disable=SC2086 # the empty option is left out on purpose
    timeout -k 3 -s TERM 1.5 unshare $userns -m sh -c 'mount -t tmpfs none /dev && exec "$@"' sh \
        "$BIN" -f -L -p 1 -x "$dir/none.sock" >"$dir/nolog.log" 2>&1
    if [ "$(grep -c "warning: cannot log to syslog" "$dir/nolog.log")" -eq 1 ] &&
       grep -qF "tarvo-agentx: warning: cannot log to syslog (/dev/log: No such file or directory); logging to standard error" "$dir/nolog.log" &&
       grep -qF "Failed to connect to the agentx master agent ($dir/none.sock)" "$dir/nolog.log"; then
        pass "--syslog without /dev/log warns once and logs to standard error"
    else
        fail "--syslog without /dev/log: $(head -3 "$dir/nolog.log")"
    fi
else
    echo "note: no mount namespace can be made here; --syslog without /dev/log not checked"
fi

# Without -f it detaches: the command returns at once, the subagent runs on
# and logs to syslog, not to the terminal. Where no syslog listens (no
# /dev/log), it says so once and keeps standard error for its log.
timeout 5 "$BIN" -p 1 -x "$dir/detached.sock" -s "$dir/dstats" >"$dir/detach.log" 2>&1
rc=$?
out=$(cat "$dir/detach.log")
if [ ! -S /dev/log ]; then
    grep -qF "tarvo-agentx: warning: cannot log to syslog (/dev/log:" <<<"$out" && out=
fi
for p in /proc/[0-9]*; do
    { tr '\0' ' ' <"$p/cmdline" | grep -qF -- "-x $dir/detached.sock"; } 2>/dev/null && daemon_pid=${p#/proc/}
done
if [ "$rc" -eq 0 ] && [ -z "$out" ] && [ -n "$daemon_pid" ] && [ "$(awk '{ print $4 }' "/proc/$daemon_pid/stat")" = 1 ]; then
    pass "without -f it detaches (pid $daemon_pid) and writes nothing to the terminal"
else
    fail "detach: exit $rc, output '$out', daemon '${daemon_pid:-none}'"
fi
[ -n "$daemon_pid" ] && kill -TERM "$daemon_pid"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all passed"
