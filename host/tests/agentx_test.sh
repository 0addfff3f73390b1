#!/usr/bin/env bash
# End-to-end test of tarvo-agentx: a master snmpd, the subagent and a peer
# snmpd in network namespaces made here. Checks what an SNMP manager sees:
# counters equal to the kernel's, counters that move with traffic, the same
# values as snmpd's own interface MIB, coalesced requests under many
# concurrent walkers with every request answered, and a master that keeps
# serving while the subagent is killed and restarted.
#
# Usage: agentx_test.sh PATH_TO_tarvo-agentx. Exits 77 (skipped) when not root,
# when a tool is missing or when network namespaces cannot be made.
set -uo pipefail

SKIP=77
AGENT_BIN=${1:?usage: agentx_test.sh PATH_TO_tarvo-agentx}
HERE=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit $SKIP; fi
for tool in ip snmpd snmpget snmpwalk snmpbulkwalk ping; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit $SKIP; }
done

# shellcheck source=../stack.sh
. "$HERE/stack.sh"
STACK_AGENT_BIN=$AGENT_BIN
STACK_DIR=$(mktemp -d /tmp/tarvo-agentx-test.XXXXXX)
export MIBS= MIBDIRS="$STACK_DIR/no-mibs"

failures=0
fail() { echo "FAIL [${SECONDS}s]: $*"; failures=$((failures + 1)); }
pass() { echo "ok [${SECONDS}s]: $*"; }

finish() {
    stack_cleanup
    if [ "$failures" -ne 0 ]; then
        echo "--- subagent log"; cat "$STACK_DIR/agent.log" 2>/dev/null
        echo "--- last traces"; tail -n 40 "$STACK_DIR/trace.log" 2>/dev/null
    fi
    [ -n "${KEEP_DIR:-}" ] || rm -rf "$STACK_DIR"
}
trap finish EXIT

stack_setup
case $? in
    0) echo "sub-interface vA0.100 is a $STACK_SUB_KIND" ;;
    1) echo "SKIP: cannot create network namespaces"; exit $SKIP ;;
    3) echo "SKIP: the kernel has neither VLAN nor macvlan support"; exit $SKIP ;;
    *) fail "cannot create the test interfaces"; exit 1 ;;
esac

IF_ENTRY=.1.3.6.1.2.1.2.2.1
IFX_ENTRY=.1.3.6.1.2.1.31.1.1.1
# column OID suffix, sysfs statistic, width (32 or 64), served on VLANs
COLUMNS=(
    "$IF_ENTRY.10 rx_bytes 32 y"
    "$IF_ENTRY.11 rx_packets 32 y"
    "$IF_ENTRY.14 rx_errors 32 y"
    "$IF_ENTRY.16 tx_bytes 32 y"
    "$IF_ENTRY.17 tx_packets 32 y"
    "$IF_ENTRY.20 tx_errors 32 n"
    "$IFX_ENTRY.6 rx_bytes 64 y"
    "$IFX_ENTRY.7 rx_packets 64 y"
    "$IFX_ENTRY.10 tx_bytes 64 y"
    "$IFX_ENTRY.11 tx_packets 64 y"
)
DEVICES=(lo vA0 vA0.100 vA1 vA2)

sysfs() { in_a cat "/sys/class/net/$1/statistics/$2"; }
ifindex_of() { in_a cat "/sys/class/net/$1/ifindex"; }
is_sub() { [ "$1" = vA0.100 ]; }
# The subagent's counter NAME from a fresh report.
agent_stat() {
    local before
    before=$(stat -c %Y.%s "$STACK_DIR/agent.stats" 2>/dev/null || echo none)
    rm -f "$STACK_DIR/agent.stats"
    kill -USR1 "$STACK_AGENT_PID"
    local i
    for i in $(seq 50); do [ -s "$STACK_DIR/agent.stats" ] && break; sleep 0.05; done
    sed -n "s/^$1=//p" "$STACK_DIR/agent.stats"
}
value_of() { awk -v oid="$1" '$1 == oid { print $2 }'; }

stack_start_snmpds || { fail "snmpd did not start"; exit 1; }
stack_start_agent
stack_wait_served || { fail "the subagent does not serve through the master"; exit 1; }
pass "master snmpd and subagent are up"

# ---- GET: each counter lies between the kernel's readings before and after --
get_failures=0
for dev in "${DEVICES[@]}"; do
    idx=$(ifindex_of "$dev")
    oids=()
    for c in "${COLUMNS[@]}"; do
        read -r col stat width vlan <<<"$c"
        is_sub "$dev" && [ "$vlan" = n ] && continue
        oids+=("$col.$idx")
    done
    declare -A lo_val=()
    for c in "${COLUMNS[@]}"; do read -r col stat width vlan <<<"$c"; lo_val[$stat]=$(sysfs "$dev" "$stat"); done
    out=$(snmp_get "${oids[@]}") || { fail "snmpget for $dev"; get_failures=$((get_failures + 1)); continue; }
    for c in "${COLUMNS[@]}"; do
        read -r col stat width vlan <<<"$c"
        is_sub "$dev" && [ "$vlan" = n ] && continue
        got=$(value_of "$col.$idx" <<<"$out")
        hi=$(sysfs "$dev" "$stat")
        lo=${lo_val[$stat]}
        if [ "$width" = 32 ]; then lo=$((lo % 4294967296)); hi=$((hi % 4294967296)); fi
        if [ -z "$got" ] || [ "$got" -lt "$lo" ] || [ "$got" -gt "$hi" ]; then
            fail "$dev $col: got '$got', kernel $lo..$hi"
            get_failures=$((get_failures + 1))
        fi
    done
    unset lo_val
done
[ "$get_failures" -eq 0 ] && pass "snmpget of 10 columns on ${#DEVICES[@]} interfaces matches the kernel"

vlan_idx=$(ifindex_of vA0.100)
out=$(snmp_get "$IF_ENTRY.20.$vlan_idx" "$IF_ENTRY.10.999")
if grep -q "^$IF_ENTRY.20.$vlan_idx No Such Instance" <<<"$out" && grep -q "^$IF_ENTRY.10.999 No Such Instance" <<<"$out"; then
    pass "a sub-interface's ifOutErrors and an absent ifIndex are noSuchInstance"
else
    fail "noSuchInstance expected: $out"
fi
if grep -q ">> request ifl stats for vA0.100," "$STACK_DIR/trace.log" &&
   grep -q ">> request ifd stats for vA0," "$STACK_DIR/trace.log"; then
    pass "the sub-interface takes the logical-interface road, the link the physical one"
else
    fail "request traces for vA0 / vA0.100 missing"
fi

# ---- walks: every column lists the interfaces in ifIndex order ------------
expected_if=""
for dev in "${DEVICES[@]}"; do expected_if+="$(ifindex_of "$dev")"$'\n'; done
expected_sorted=$(sort -n <<<"$expected_if" | sed '/^$/d')
walk_ok=1
for c in "${COLUMNS[@]}"; do
    read -r col stat width vlan <<<"$c"
    want=$expected_sorted
    [ "$vlan" = n ] && want=$(grep -vx "$vlan_idx" <<<"$want")
    got=$(snmp_walk "$col" | awk '{ n = split($1, p, "."); print p[n] }')
    [ "$got" = "$want" ] || { fail "snmpwalk $col lists '$got'"; walk_ok=0; }
done
ift_rows=$(snmp_bulkwalk "$IF_ENTRY" | wc -l)
ifx_rows=$(snmp_bulkwalk "$IFX_ENTRY" | wc -l)
n=${#DEVICES[@]}
[ "$ift_rows" -eq $((6 * n - 1)) ] || { fail "snmpbulkwalk ifTable gave $ift_rows rows"; walk_ok=0; }
[ "$ifx_rows" -eq $((4 * n)) ] || { fail "snmpbulkwalk ifXTable gave $ifx_rows rows"; walk_ok=0; }
[ "$walk_ok" -eq 1 ] && pass "snmpwalk and snmpbulkwalk list every counter of every interface"

# ---- traffic across the veth and the VLAN moves the counters --------------
a0=$(ifindex_of vA0)
before=$(snmp_get "$IFX_ENTRY.10.$a0" "$IFX_ENTRY.10.$vlan_idx" "$IFX_ENTRY.11.$vlan_idx")
in_a ping -q -c 5 -i 0.2 -W 1 10.77.100.2 >/dev/null || fail "ping across the sub-interfaces"
after=$(snmp_get "$IFX_ENTRY.10.$a0" "$IFX_ENTRY.10.$vlan_idx" "$IFX_ENTRY.11.$vlan_idx")
d_link=$(( $(value_of "$IFX_ENTRY.10.$a0" <<<"$after") - $(value_of "$IFX_ENTRY.10.$a0" <<<"$before") ))
d_vlan=$(( $(value_of "$IFX_ENTRY.10.$vlan_idx" <<<"$after") - $(value_of "$IFX_ENTRY.10.$vlan_idx" <<<"$before") ))
d_pkts=$(( $(value_of "$IFX_ENTRY.11.$vlan_idx" <<<"$after") - $(value_of "$IFX_ENTRY.11.$vlan_idx" <<<"$before") ))
if [ "$d_link" -ge $((5 * 84)) ] && [ "$d_vlan" -ge $((5 * 84)) ] && [ "$d_pkts" -ge 5 ] &&
   [ "$(value_of "$IFX_ENTRY.10.$vlan_idx" <<<"$after")" -le "$(sysfs vA0.100 tx_bytes)" ]; then
    pass "5 pings move ifHCOutOctets of vA0 by $d_link and of vA0.100 by $d_vlan ($d_pkts packets)"
else
    fail "counters after ping: link +$d_link, vlan +$d_vlan octets, +$d_pkts packets"
fi

# ---- the peer snmpd's own interface MIB shows the same counters -----------
# Its interface data is cached for a few seconds, so it may take a while to
# catch up. ifInUcastPkts is left out: that MIB subtracts multicast packets.
peer_ok=0
peer_cols=("$IF_ENTRY.10" "$IF_ENTRY.16" "$IF_ENTRY.17" "$IFX_ENTRY.6" "$IFX_ENTRY.10")
not_lo() { grep -v '\.1 '; }
for attempt in $(seq 10); do
    mine=$(for c in "${peer_cols[@]}"; do snmp_walk "$c"; done | not_lo)
    theirs=$(for c in "${peer_cols[@]}"; do peer_walk "$c"; done | not_lo)
    [ -n "$mine" ] && [ "$mine" = "$theirs" ] && { peer_ok=1; break; }
    sleep 1
done
[ "$peer_ok" -eq 1 ] && pass "snmpd's own interface MIB shows the same counters" ||
    fail "the peer snmpd disagrees: $(diff <(echo "$mine") <(echo "$theirs") | tr '\n' ' ')"

# ---- one PDU for ten columns of one interface sends one kernel request ----
sent0=$(agent_stat kernel_async_sent)
del0=$(agent_stat delegated)
a1=$(ifindex_of vA1)
oids=()
for c in "${COLUMNS[@]}"; do read -r col _ <<<"$c"; oids+=("$col.$a1"); done
snmp_get "${oids[@]}" >/dev/null || fail "snmpget of ten columns"
sent1=$(agent_stat kernel_async_sent)
del1=$(agent_stat delegated)
if [ $((del1 - del0)) -eq 10 ] && [ $((sent1 - sent0)) -eq 1 ]; then
    pass "ten delegated requests for one interface in one PDU share one kernel request"
else
    fail "one PDU: $((del1 - del0)) delegated, $((sent1 - sent0)) kernel requests"
fi

# ---- load: concurrent walkers, nothing lost, requests coalesce -------------
WALKERS=24
ROUNDS=3
ref_ift=$(snmp_bulkwalk "$IF_ENTRY" | awk '{ print $1 }')
ref_ifx=$(snmp_walk "$IFX_ENTRY" | awk '{ print $1 }')
del0=$(agent_stat delegated)
sent0=$(agent_stat kernel_async_sent)
sync0=$(agent_stat kernel_sync_fetches)
load_dir=$STACK_DIR/load
mkdir -p "$load_dir"
start=$(date +%s)
pids=()
for w in $(seq "$WALKERS"); do
    (
        for r in $(seq "$ROUNDS"); do
            if [ $((w % 2)) -eq 0 ]; then
                snmp_bulkwalk "$IF_ENTRY" | awk '{ print $1 }' >"$load_dir/$w.$r.ift" || echo fail >"$load_dir/$w.$r.ift"
            else
                snmp_walk "$IFX_ENTRY" | awk '{ print $1 }' >"$load_dir/$w.$r.ifx" || echo fail >"$load_dir/$w.$r.ifx"
            fi
        done
    ) &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
elapsed=$(( $(date +%s) - start ))
bad=0
for f in "$load_dir"/*; do
    case $f in
        *.ift) [ "$(cat "$f")" = "$ref_ift" ] || bad=$((bad + 1)) ;;
        *.ifx) [ "$(cat "$f")" = "$ref_ifx" ] || bad=$((bad + 1)) ;;
    esac
done
del1=$(agent_stat delegated)
sent1=$(agent_stat kernel_async_sent)
sync1=$(agent_stat kernel_sync_fetches)
answered=$(agent_stat answered)
errors=$(agent_stat answered_error)
dropped=$(agent_stat dropped)
live=$(agent_stat elements_live)
msgs=$(agent_stat messages_live)
total=$(agent_stat requests)
d_del=$((del1 - del0))
d_kernel=$((sent1 - sent0 + sync1 - sync0))
echo "load: $WALKERS walkers x $ROUNDS walks in ${elapsed}s: $d_del delegated requests, $d_kernel kernel requests"
[ "$bad" -eq 0 ] && pass "every walk of the load was complete" || fail "$bad walks incomplete or failed"
[ "$total" -eq $((answered + errors + dropped)) ] && [ "$errors" -eq 0 ] && [ "$dropped" -eq 0 ] &&
    [ "$live" -eq 0 ] && [ "$msgs" -eq 0 ] &&
    pass "all $total requests answered, no element or message left" ||
    fail "requests $total, answered $answered, errors $errors, dropped $dropped, live elements $live, messages $msgs"
[ "$d_kernel" -lt "$d_del" ] && pass "requests coalesce: $d_kernel kernel requests for $d_del delegated" ||
    fail "no coalescing: $d_kernel kernel requests for $d_del delegated"
[ "$elapsed" -le 60 ] || fail "the load took ${elapsed}s"

# ---- an interface that vanishes between the walk and the GET -------------
# The subagent's interface list (renewed by the walk) still holds it, so the
# request goes out and the kernel refuses it with an error answer.
in_a ip link add vT0 type veth peer name vT1 && in_a ip link set vT0 up
t0_idx=$(ifindex_of vT0)
sleep 1.1 # the subagent's interface list is renewed at most once a second
snmp_walk "$IFX_ENTRY.6" | grep -q "^$IFX_ENTRY.6.$t0_idx " || fail "vT0 not listed"
err0=$(agent_stat kernel_error_replies)
in_a ip link del vT0
out=$(snmp_get "$IFX_ENTRY.6.$t0_idx")
err1=$(agent_stat kernel_error_replies)
if grep -q "^$IFX_ENTRY.6.$t0_idx No Such Instance" <<<"$out" && [ $((err1 - err0)) -eq 1 ] &&
   [ "$(agent_stat elements_live)" -eq 0 ]; then
    pass "a vanished interface is noSuchInstance, through the kernel's error answer"
else
    fail "vanished interface: $out, $((err1 - err0)) kernel error answers"
fi

# ---- killing the subagent mid-walk leaves the master serving --------------
( for r in $(seq 20); do snmp_bulkwalk "$IF_ENTRY" >/dev/null 2>&1; done ) &
walker=$!
sleep 0.3
kill -KILL "$STACK_AGENT_PID"
wait "$STACK_AGENT_PID" 2>/dev/null
kill "$walker" 2>/dev/null; wait "$walker" 2>/dev/null
if snmp_get .1.3.6.1.2.1.1.3.0 | grep -q '^\.1\.3\.6\.1\.2\.1\.1\.3\.0 ' &&
   snmp_get "$IFX_ENTRY.6.1" | grep -q "No Such Object"; then
    pass "after the subagent is killed the master serves, without the counters"
else
    fail "the master does not serve after the subagent died"
fi
stack_start_agent
if stack_wait_served && [ "$(snmp_bulkwalk "$IF_ENTRY" | awk '{ print $1 }')" = "$ref_ift" ]; then
    pass "a restarted subagent serves again"
else
    fail "the restarted subagent does not serve"
fi

# ---- requester identity 1: synchronous fetches with a blocking RTM_GETLINK --
kill "$STACK_AGENT_PID"; wait "$STACK_AGENT_PID" 2>/dev/null
stack_start_agent -w 1
if stack_wait_served && [ "$(snmp_walk "$IFX_ENTRY" | awk '{ print $1 }')" = "$ref_ifx" ] &&
   [ "$(agent_stat kernel_async_sent)" -eq 0 ] && [ "$(agent_stat kernel_sync_fetches)" -gt 0 ] &&
   [ "$(agent_stat elements_live)" -eq 0 ]; then
    pass "with requester identity 1 every request is fetched synchronously"
else
    fail "synchronous road: $(tr '\n' ' ' <"$STACK_DIR/agent.stats")"
fi

# ---- an answer that never comes: the request expires and is answered -----
kill "$STACK_AGENT_PID"; wait "$STACK_AGENT_PID" 2>/dev/null
stack_start_agent -S
stack_wait_started || fail "the silent subagent did not start"
a2=$(ifindex_of vA2)
t0=$SECONDS
out=$(in_a snmpget -v2c -c "$STACK_COMMUNITY" -On -t 25 -r 0 "127.0.0.1:$STACK_PORT" "$IFX_ENTRY.6.$a2" 2>&1)
waited=$((SECONDS - t0))
if grep -q "genError" <<<"$out" && [ "$waited" -ge 9 ] && [ "$waited" -le 17 ] &&
   grep -q "async_stat_timer_handler: deleting expired stats entry ifd:1 ifIndex:$a2 " "$STACK_DIR/trace.log" &&
   [ "$(agent_stat answered_error)" -ge 1 ] && [ "$(agent_stat elements_live)" -eq 0 ]; then
    pass "a request whose answer never comes expires after ${waited}s and is answered genErr"
else
    fail "expiry: after ${waited}s: $out; $(tr '\n' ' ' <"$STACK_DIR/agent.stats")"
fi

# ---- a stopped subagent exits cleanly, with nothing for the sanitizers ------
kill "$STACK_AGENT_PID"
wait "$STACK_AGENT_PID"
rc=$?
if [ "$rc" -eq 0 ] && ! grep -qE "Sanitizer|runtime error" "$STACK_DIR/agent.log"; then
    pass "every subagent stopped by SIGTERM exited 0 without a sanitizer report"
else
    fail "subagent exit $rc; $(grep -E "Sanitizer|runtime error" "$STACK_DIR/agent.log" | head -3)"
fi

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all passed"
