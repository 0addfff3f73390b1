#!/usr/bin/env bash
# End-to-end test of tarvo-agentx: a master snmpd, the subagent and a peer
# snmpd in network namespaces made here. Checks what an SNMP manager sees:
# counters equal to the kernel's, counters that move with traffic, the whole
# of ifTable and ifXTable as snmpd's own interface MIB shows it, coalesced
# requests under many concurrent walkers with every request answered, walks
# that never abort while interfaces vanish, asynchronous fetches for any
# ifindex, lost kernel answers sent again, a master that keeps serving while
# the subagent is killed and restarted, and a subagent that is back within
# its ping interval after the master restarts.
#
# The subagent runs as installed: the build is installed into a scratch
# folder under a prefix of its own, and the binary started from there.
#
# Usage: agentx_test.sh BUILD_DIR. Exits 77 (skipped) when not root,
# when a tool is missing or when network namespaces cannot be made.
set -uo pipefail

SKIP=77
BUILD_DIR=${1:?usage: agentx_test.sh BUILD_DIR}
HERE=$(cd "$(dirname "$0")/.." && pwd)

if [ "$(id -u)" -ne 0 ]; then echo "SKIP: needs root"; exit $SKIP; fi
for tool in ip snmpd snmpget snmpwalk snmpbulkwalk ping; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool not installed"; exit $SKIP; }
done

# shellcheck source=../stack.sh
. "$HERE/stack.sh"
STACK_DIR=$(mktemp -d /tmp/tarvo-agentx-test.XXXXXX)
export MIBS= MIBDIRS="$STACK_DIR/no-mibs"
INSTALL_PREFIX=/opt/tarvo-agentx-test
if ! DESTDIR="$STACK_DIR/installed" cmake --install "$BUILD_DIR" --prefix "$INSTALL_PREFIX" >"$STACK_DIR/install.log" 2>&1; then
    echo "FAIL: installing the build"; cat "$STACK_DIR/install.log"; rm -rf "$STACK_DIR"; exit 1
fi
STACK_AGENT_BIN=$(find "$STACK_DIR/installed$INSTALL_PREFIX" -path '*/sbin/tarvo-agentx' -type f)
[ -x "$STACK_AGENT_BIN" ] || { echo "FAIL: no installed tarvo-agentx"; rm -rf "$STACK_DIR"; exit 1; }
echo "the subagent runs as installed: $STACK_AGENT_BIN"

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
# column OID, sysfs statistic (rx_ucast: received less multicast), width (32 or 64)
COLUMNS=(
    "$IF_ENTRY.10 rx_bytes 32"
    "$IF_ENTRY.11 rx_ucast 32"
    "$IF_ENTRY.14 rx_errors 32"
    "$IF_ENTRY.16 tx_bytes 32"
    "$IF_ENTRY.17 tx_packets 32"
    "$IF_ENTRY.20 tx_errors 32"
    "$IFX_ENTRY.6 rx_bytes 64"
    "$IFX_ENTRY.7 rx_ucast 64"
    "$IFX_ENTRY.10 tx_bytes 64"
    "$IFX_ENTRY.11 tx_packets 64"
)
# Every counter column of the two tables, served by the subagent.
COUNTER_COLUMNS=()
for c in 10 11 12 13 14 15 16 17 18 19 20; do COUNTER_COLUMNS+=("$IF_ENTRY.$c"); done
for c in 2 3 4 5 6 7 8 9 10 11 12 13; do COUNTER_COLUMNS+=("$IFX_ENTRY.$c"); done
DEVICES=(lo vA0 vA0.100 vA1 vA2)

sysfs() {
    if [ "$2" = rx_ucast ]; then
        in_a sh -c "cd /sys/class/net/$1/statistics && echo \$((\$(cat rx_packets) - \$(cat multicast)))"
    else
        in_a cat "/sys/class/net/$1/statistics/$2"
    fi
}
ifindex_of() { in_a cat "/sys/class/net/$1/ifindex"; }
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

# ---- the registrations: "running" once they are accepted; a second subagent
# against the same master is refused them and exits 1 at once ---------------
first_log=$(sed -n '/connected to the master agent$/,$p' "$STACK_DIR/agent.log")
if [ "$(grep -c "^tarvo-agentx: running$" "$STACK_DIR/agent.log")" -eq 1 ] &&
   grep -q "^tarvo-agentx: running$" <<<"$first_log"; then
    pass "'running' is logged once, after the connection to the master"
else
    fail "'running' before the connection or more than once: $(tr '\n' ' ' <"$STACK_DIR/agent.log")"
fi
t0=$(date +%s%N)
second=$(timeout 20 ip netns exec "$STACK_NS_A" "$STACK_AGENT_BIN" -f -p 1 -x "$STACK_DIR/agentx.sock" 2>&1)
rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
if [ "$rc" -eq 1 ] && [ "$ms" -lt 5000 ] &&
   grep -qF "tarvo-agentx: the master agent refused the registration of ifNumber (1.3.6.1.2.1.2.1.0)" <<<"$second" &&
   [ "$(grep -c "registering pdu failed" <<<"$second")" -le 1 ] && ! grep -q "running" <<<"$second" &&
   snmp_get "$IFX_ENTRY.6.1" | grep -qE "^$IFX_ENTRY.6.1 [0-9]+$"; then
    pass "a second subagent exits 1 in ${ms} ms naming the refused registration; the first still serves"
else
    fail "second subagent: exit $rc after ${ms} ms: $(tr '\n' ' ' <<<"$second")"
fi

# ---- GET: each counter lies between the kernel's readings before and after --
get_failures=0
for dev in "${DEVICES[@]}"; do
    idx=$(ifindex_of "$dev")
    oids=()
    for c in "${COLUMNS[@]}"; do
        read -r col stat width <<<"$c"
        oids+=("$col.$idx")
    done
    declare -A lo_val=()
    for c in "${COLUMNS[@]}"; do read -r col stat width <<<"$c"; lo_val[$stat]=$(sysfs "$dev" "$stat"); done
    out=$(snmp_get "${oids[@]}") || { fail "snmpget for $dev"; get_failures=$((get_failures + 1)); continue; }
    for c in "${COLUMNS[@]}"; do
        read -r col stat width <<<"$c"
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
if grep -qE "^$IF_ENTRY.20.$vlan_idx [0-9]+$" <<<"$out" && grep -q "^$IF_ENTRY.10.999 No Such Instance" <<<"$out"; then
    pass "a sub-interface's ifOutErrors is served, an absent ifIndex is noSuchInstance"
else
    fail "sub-interface ifOutErrors / absent ifIndex: $out"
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
for col in "${COUNTER_COLUMNS[@]}"; do
    got=$(snmp_walk "$col" | awk '{ n = split($1, p, "."); print p[n] }')
    [ "$got" = "$expected_sorted" ] || { fail "snmpwalk $col lists '$got'"; walk_ok=0; }
done
[ "$walk_ok" -eq 1 ] && pass "snmpwalk lists all ${#COUNTER_COLUMNS[@]} counter columns for every interface, sub-interface included"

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

# ---- ifNumber, the whole of ifTable and ifXTable, and ifTableLastChange as
# the peer snmpd shows them ------------------------------------------------
# Broadcasts into the sub-interface count as its multicast packets, which
# ifInUcastPkts leaves out. The peer caches its interface data for a few
# seconds, so it may take a while to catch up. Loopback's counters move with
# the SNMP traffic itself, so its counter values are left out.
ip netns exec "$STACK_NS_B" ping -q -b -c 4 -i 0.2 -W 1 10.77.100.255 >/dev/null 2>&1
mcast=$(sysfs vA0.100 multicast)
peer_ok=0
counters_re=$(printf '%s|' "${COUNTER_COLUMNS[@]}" | sed 's/\./\\./g; s/|$//')
not_lo_counter() { grep -vE "^($counters_re)\.1 "; }
tables() { "$@" .1.3.6.1.2.1.2.1; "$@" "$IF_ENTRY"; "$@" "$IFX_ENTRY"; "$@" .1.3.6.1.2.1.31.1.5; }
for attempt in $(seq 10); do
    mine=$(tables snmp_bulkwalk | not_lo_counter)
    theirs=$(tables peer_bulkwalk | not_lo_counter)
    [ -n "$mine" ] && [ "$mine" = "$theirs" ] && { peer_ok=1; break; }
    sleep 1
done
rows=$(wc -l <<<"$mine")
[ "$peer_ok" -eq 1 ] && pass "ifTable and ifXTable through the stack equal the peer's ($rows values; $mcast multicast packets on vA0.100)" ||
    fail "the peer snmpd disagrees: $(diff <(echo "$mine") <(echo "$theirs") | head -20 | tr '\n' ' ')"
# A stray packet (an ARP answer, say) may arrive while the GET is under
# way: the answer must lie between the unicast count before it and after it,
# and below every packet received.
lo_before=$(sysfs vA0.100 rx_ucast)
ucast=$(snmp_get "$IF_ENTRY.11.$vlan_idx" | awk '{ print $2 }')
lo=$(sysfs vA0.100 rx_ucast)
hi=$(sysfs vA0.100 rx_packets)
if [ "$mcast" -gt 0 ] && [ "$ucast" -ge "$lo_before" ] && [ "$ucast" -le "$lo" ] && [ "$ucast" -lt "$hi" ]; then
    pass "ifInUcastPkts of vA0.100 ($ucast) leaves its $mcast multicast packets out"
elif [ "$mcast" -eq 0 ]; then
    echo "note: the kernel counted no multicast on vA0.100; ifInUcastPkts checked against the peer only"
else
    fail "ifInUcastPkts of vA0.100: $ucast, unicast $lo_before before the GET and $lo after, received $hi, multicast $mcast"
fi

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

# ---- walks while interfaces vanish never abort ------------------------------
# Twenty veth pairs go away one by one while walkers walk a counter column:
# the subagent's interface list (renewed at most once a second) still holds
# some of them when the kernel is asked, and each such GETNEXT moves on to
# the next row. No walk may end in an error.
for i in $(seq 0 19); do in_a ip link add "vR$i" type veth peer name "vQ$i" || fail "veth vR$i"; done
sleep 1.1
moved0=$(agent_stat moved_on)
errs0=$(agent_stat answered_error)
rm_dir=$STACK_DIR/removal
mkdir -p "$rm_dir"
pids=()
for w in $(seq 6); do
    (
        r=0
        while [ ! -e "$rm_dir/done" ] && [ "$r" -lt 200 ]; do
            r=$((r + 1))
            if ! out=$(snmp_walk "$IFX_ENTRY.6" 2>&1) || grep -qiE "error|timeout" <<<"$out"; then
                echo "$out" >"$rm_dir/$w.$r.fail"
            fi
            [ $((w % 2)) -eq 0 ] && ! snmp_bulkwalk "$IF_ENTRY.16" >/dev/null 2>"$rm_dir/$w.$r.bulk" && echo x >>"$rm_dir/$w.$r.fail"
        done
    ) &
    pids+=($!)
done
for i in $(seq 0 19); do sleep 0.1; in_a ip link del "vR$i"; done
sleep 0.3
touch "$rm_dir/done"
for pid in "${pids[@]}"; do wait "$pid"; done
aborted=$(find "$rm_dir" -name '*.fail' | wc -l)
moved=$(( $(agent_stat moved_on) - moved0 ))
if [ "$aborted" -eq 0 ] && [ "$moved" -gt 0 ] && [ "$(agent_stat answered_error)" -eq "$errs0" ]; then
    pass "walks while 20 interfaces vanish: none aborted, $moved GETNEXTs moved on past a vanished row"
else
    fail "walks during removal: $aborted aborted ($(cat "$rm_dir"/*.fail 2>/dev/null | head -3 | tr '\n' ' ')), $moved moved on"
fi

# ---- an ifindex past 16 bits is served asynchronously, in ifIndex order ------
if in_a ip link add vL0 index 70000 type veth peer name vL1 index 70001 2>/dev/null; then
    in_a ip link set vL0 up; in_a ip link set vL1 up
    sleep 1.1
    sync0=$(agent_stat kernel_sync_fetches)
    sent0=$(agent_stat kernel_async_sent)
    out=$(snmp_get "$IFX_ENTRY.10.70000" "$IFX_ENTRY.6.70001")
    big_walk=$(snmp_walk "$IFX_ENTRY.6" | awk '{ n = split($1, p, "."); print p[n] }' | tail -n 2 | tr '\n' ' ')
    want_hi=$(sysfs vL0 tx_bytes)
    got=$(value_of "$IFX_ENTRY.10.70000" <<<"$out")
    if [ "$(agent_stat kernel_sync_fetches)" -eq "$sync0" ] && [ "$(agent_stat kernel_async_sent)" -gt "$sent0" ] &&
       [ -n "$got" ] && [ "$got" -le "$want_hi" ] && grep -qE "^$IFX_ENTRY.6.70001 [0-9]+$" <<<"$out" &&
       [ "$big_walk" = "70000 70001 " ]; then
        pass "ifindexes 70000 and 70001 are fetched asynchronously and walked last"
    else
        fail "large ifindex: $out; walk ends '$big_walk'; $(tr '\n' ' ' <"$STACK_DIR/agent.stats")"
    fi
    in_a ip link del vL0
else
    echo "note: this kernel cannot create a link with ifindex 70000; large ifindexes not checked"
fi

# ---- killing the subagent mid-walk leaves the master serving --------------
( for r in $(seq 20); do snmp_bulkwalk "$IF_ENTRY" >/dev/null 2>&1; done ) &
walker=$!
sleep 0.3
kill -KILL "$STACK_AGENT_PID"
wait "$STACK_AGENT_PID" 2>/dev/null
kill "$walker" 2>/dev/null; wait "$walker" 2>/dev/null
lo0=$(stack_lo_requests)
if snmp_get .1.3.6.1.2.1.1.3.0 | grep -q '^\.1\.3\.6\.1\.2\.1\.1\.3\.0 ' &&
   snmp_get "$IFX_ENTRY.6.1" | grep -qE "^$IFX_ENTRY.6.1 [0-9]+$" && [ "$(stack_lo_requests)" -eq "$lo0" ]; then
    pass "after the subagent is killed the master serves, the counters from its own interface MIB"
else
    fail "the master does not serve after the subagent died"
fi
stack_start_agent
links_now() { in_a sh -c 'cat /sys/class/net/*/ifindex' | sort -n; }
if stack_wait_served && [ "$(snmp_walk "$IF_ENTRY.10" | awk '{ n = split($1, p, "."); print p[n] }')" = "$(links_now)" ]; then
    pass "a restarted subagent serves again"
else
    fail "the restarted subagent does not serve: $(snmp_walk "$IF_ENTRY.10" | tr '\n' ' ')"
fi

# ---- the master restarts: back within the ping interval (-p 1) --------------
kill "$STACK_MASTER_PID"; wait "$STACK_MASTER_PID" 2>/dev/null
sleep 0.5
t0=$(date +%s.%N)
stack_start_master || fail "the master did not start again"
served=0
stack_wait_served && served=1
waited=$(awk -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
if [ "$served" -eq 1 ] && awk -v w="$waited" 'BEGIN { exit !(w <= 2.5) }' &&
   grep -q "^tarvo-agentx: reconnected to the master agent$" "$STACK_DIR/agent.log"; then
    pass "after a master restart the subagent serves again in ${waited}s and logs its reconnection"
else
    fail "master restart: served=$served after ${waited}s; log: $(tail -n 4 "$STACK_DIR/agent.log" | tr '\n' ' ')"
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
# The source's result for a link the kernel no longer knows decides, on
# this road too: noSuchInstance for a GET, and a GETNEXT moves on.
in_a ip link add vT2 type veth peer name vT3
in_a ip link add vT4 type veth peer name vT5
t2_idx=$(ifindex_of vT2)
t4_idx=$(ifindex_of vT4)
t5_idx=$(ifindex_of vT5)
[ "$t5_idx" -lt "$t4_idx" ] && t4_idx=$t5_idx # the first row after the pair that goes
sleep 1.1
snmp_walk "$IFX_ENTRY.6" | grep -q "^$IFX_ENTRY.6.$t2_idx " || fail "vT2 not listed"
in_a ip link del vT2
out=$(snmp_get "$IFX_ENTRY.6.$t2_idx")
next=$(in_a snmpgetnext "${snmp_opts[@]}" "127.0.0.1:$STACK_PORT" "$IFX_ENTRY.6.$((t2_idx - 1))")
in_a ip link del vT4
if grep -q "^$IFX_ENTRY.6.$t2_idx No Such Instance" <<<"$out" && grep -qE "^$IFX_ENTRY.6.$t4_idx [0-9]+$" <<<"$next"; then
    pass "synchronous road: a vanished interface is noSuchInstance, a GETNEXT passes it"
else
    fail "synchronous road, vanished interface: $out / $next"
fi

# ---- a tiny netlink receive buffer: lost answers are sent again ------------
# One GET for 40 interfaces makes 40 kernel requests at once; the smallest
# receive buffer holds a few of their answers. The rest are sent again, a few
# at a time, and every value arrives.
kill "$STACK_AGENT_PID"; wait "$STACK_AGENT_PID" 2>/dev/null
for i in $(seq 0 19); do in_a ip link add "vO$i" type veth peer name "vP$i" || fail "veth vO$i"; done
stack_start_agent -B 1
stack_wait_served || fail "the subagent with a tiny receive buffer does not serve"
oids=()
for i in $(seq 0 19); do oids+=("$IFX_ENTRY.6.$(ifindex_of "vO$i")" "$IFX_ENTRY.6.$(ifindex_of "vP$i")"); done
out=$(snmp_get "${oids[@]}")
values=$(grep -cE "^$IFX_ENTRY\.6\.[0-9]+ [0-9]+$" <<<"$out")
over=$(agent_stat kernel_overruns)
resent=$(agent_stat kernel_resent)
lost=$(agent_stat kernel_lost)
if [ "$values" -eq 40 ] && [ "$over" -gt 0 ] && [ "$resent" -gt 0 ] && [ "$lost" -eq 0 ] &&
   [ "$(agent_stat elements_live)" -eq 0 ]; then
    pass "one GET for 40 interfaces through a tiny buffer: $over overruns, $resent requests sent again, 40 values"
else
    fail "tiny buffer: $values values, overruns $over, resent $resent, lost $lost"
fi
for i in $(seq 0 19); do in_a ip link del "vO$i"; done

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

# ---- with the master frozen, SIGTERM still ends the subagent at once ------
# It closes its session with the master, which never answers; every
# subagent so far exited 0 without a sanitizer report.
kill -STOP "$STACK_MASTER_PID"
t0=$(date +%s%N)
kill "$STACK_AGENT_PID"
wait "$STACK_AGENT_PID"
rc=$?
ms=$(( ($(date +%s%N) - t0) / 1000000 ))
kill -CONT "$STACK_MASTER_PID"
if [ "$rc" -eq 0 ] && [ "$ms" -lt 1000 ] && ! grep -qE "Sanitizer|runtime error" "$STACK_DIR/agent.log"; then
    pass "with the master frozen, SIGTERM ends the subagent in ${ms} ms; every stop exited 0 without a sanitizer report"
else
    fail "stop with a frozen master: exit $rc after ${ms} ms; $(grep -E "Sanitizer|runtime error" "$STACK_DIR/agent.log" | head -3)"
fi
grep -qi "Cannot find module" "$STACK_DIR/agent.log" && fail "MIB warnings in the subagent's log"

if [ "$failures" -ne 0 ]; then echo "$failures failure(s)"; exit 1; fi
echo "all passed"
