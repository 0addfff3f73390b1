# The tarvo-agentx stack in network namespaces of its own, for the tests and
# for host/run-stack. Source this file; it defines functions and the STACK_*
# variables, and starts nothing by itself.
#
# Namespace A holds the stack: loopback, a veth pair vA1/vA2, and vA0 with a
# sub-interface vA0.100 (a VLAN, or a macvlan); their peers vB0 and vB0.100 live in namespace B, so traffic
# between the two addresses really crosses the veth. In A run the master
# snmpd (AgentX socket in the work folder, UDP on 127.0.0.1:STACK_PORT, with
# its own interface MIB, over whose tables the subagent
# registers the entries of its own), a second snmpd with its own interface MIB on
# STACK_PEER_PORT, and the subagent.

STACK_PORT=16161
STACK_PEER_PORT=16162
STACK_COMMUNITY=public
STACK_PIDS=()

# Modules of snmpd that serve the interface MIB. The master keeps them unless
# STACK_MASTER_NO_IFMIB=1 (the benchmark, where a subagent serves the tables).
STACK_IFMIB_MODULES=ifTable,ifXTable,interfaces,if-mib
STACK_MASTER_NO_IFMIB=${STACK_MASTER_NO_IFMIB:-0}

stack_log() { echo "[stack] $*" >&2; }

# Creates the namespaces and interfaces. Answers 1 when namespaces cannot be
# made here, 3 when the kernel has neither VLAN nor macvlan support, 2 when
# another interface cannot be made. The sub-interface vA0.100 is
# a VLAN, or a macvlan where the kernel has no VLAN support (STACK_SUB_KIND).
stack_setup() {
    STACK_NS_A="tarvo-a-$$"
    STACK_NS_B="tarvo-b-$$"
    ip netns add "$STACK_NS_A" 2>/dev/null || return 1
    if ! ip netns add "$STACK_NS_B" 2>/dev/null; then
        ip netns del "$STACK_NS_A"
        STACK_NS_A=
        return 1
    fi
    local ns
    for ns in "$STACK_NS_A" "$STACK_NS_B"; do
        # No IPv6 chatter: idle interfaces keep still counters.
        ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1 2>/dev/null
        ip -n "$ns" link set lo up || return 2
    done
    ip -n "$STACK_NS_A" link add vA0 type veth peer name vB0 netns "$STACK_NS_B" || return 2
    ip -n "$STACK_NS_A" link add vA1 type veth peer name vA2 || return 2
    if ip -n "$STACK_NS_A" link add link vA0 name vA0.100 type vlan id 100 2>/dev/null; then
        STACK_SUB_KIND=vlan
        ip -n "$STACK_NS_B" link add link vB0 name vB0.100 type vlan id 100 || return 2
    elif ip -n "$STACK_NS_A" link add link vA0 name vA0.100 type macvlan mode bridge 2>/dev/null; then
        STACK_SUB_KIND=macvlan
        ip -n "$STACK_NS_B" link add link vB0 name vB0.100 type macvlan mode bridge || return 2
    else
        return 3
    fi
    ip -n "$STACK_NS_A" addr add 10.77.0.1/24 dev vA0 || return 2
    ip -n "$STACK_NS_B" addr add 10.77.0.2/24 dev vB0 || return 2
    ip -n "$STACK_NS_A" addr add 10.77.100.1/24 dev vA0.100 || return 2
    ip -n "$STACK_NS_B" addr add 10.77.100.2/24 dev vB0.100 || return 2
    local dev
    for dev in vA0 vA0.100 vA1 vA2; do ip -n "$STACK_NS_A" link set "$dev" up || return 2; done
    for dev in vB0 vB0.100; do ip -n "$STACK_NS_B" link set "$dev" up || return 2; done
}

# Runs a command in namespace A. Programs started in the background are started
# with ip netns exec directly, so that $! names the program itself.
in_a() { ip netns exec "$STACK_NS_A" "$@"; }

# Starts the master snmpd and the peer snmpd in namespace A.
stack_start_snmpds() {
    local dir=$STACK_DIR
    # Persistent state apart from the configuration: snmpd rewrites the
    # snmpd.conf of its persistent folder when it exits.
    mkdir -p "$dir/master/state" "$dir/peer/state"
    cat >"$dir/master/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$STACK_PORT
master agentx
agentXSocket $dir/agentx.sock
agentXTimeout 20
agentXRetries 1
# Rows of removed interfaces leave the master's own ifTable at once, as they
# leave the counter columns of the subagent.
interface_fadeout 1
rocommunity $STACK_COMMUNITY 127.0.0.1
CONF
    cat >"$dir/peer/snmpd.conf" <<CONF
agentaddress udp:127.0.0.1:$STACK_PEER_PORT
rocommunity $STACK_COMMUNITY 127.0.0.1
CONF
    stack_start_master || return 1
    SNMP_PERSISTENT_DIR="$dir/peer/state" ip netns exec "$STACK_NS_A" snmpd -f -C -c "$dir/peer/snmpd.conf" \
        -Lf "$dir/peer/snmpd.log" -p "$dir/peer/snmpd.pid" &
    STACK_PEER_PID=$!
    STACK_PIDS+=("$STACK_PEER_PID")
}

# Starts (or starts again) the master snmpd; STACK_MASTER_PID names it.
stack_start_master() {
    local dir=$STACK_DIR modules=()
    [ "$STACK_MASTER_NO_IFMIB" = 1 ] && modules=(-I "-$STACK_IFMIB_MODULES")
    rm -f "$dir/agentx.sock"
    SNMP_PERSISTENT_DIR="$dir/master/state" ip netns exec "$STACK_NS_A" snmpd -f -C -c "$dir/master/snmpd.conf" \
        "${modules[@]}" -Lf "$dir/master/snmpd.log" -p "$dir/master/snmpd.pid" &
    STACK_MASTER_PID=$!
    STACK_PIDS+=("$STACK_MASTER_PID")
    local i
    for i in $(seq 50); do
        [ -S "$dir/agentx.sock" ] && return 0
        sleep 0.1
    done
    stack_log "master snmpd did not open its AgentX socket"
    return 1
}

# Starts the subagent with extra arguments; STACK_AGENT_PID names it.
stack_start_agent() {
    STACK_AGENT_STARTS=$(grep -c "tarvo-agentx: running" "$STACK_DIR/agent.log" 2>/dev/null || true)
    ip netns exec "$STACK_NS_A" "$STACK_AGENT_BIN" -f -x "$STACK_DIR/agentx.sock" -t "$STACK_DIR/trace.log" \
        -s "$STACK_DIR/agent.stats" -p 1 "$@" >>"$STACK_DIR/agent.log" 2>&1 &
    STACK_AGENT_PID=$!
    STACK_PIDS+=("$STACK_AGENT_PID")
}

# snmp client calls through the master (snmp_*) or the peer (peer_*):
# numeric OIDs, "OID value" lines.
snmp_opts=(-v2c -c "$STACK_COMMUNITY" -Oqn -t 3 -r 1)
snmp_get() { in_a snmpget "${snmp_opts[@]}" "127.0.0.1:$STACK_PORT" "$@"; }
snmp_walk() { in_a snmpwalk "${snmp_opts[@]}" "127.0.0.1:$STACK_PORT" "$@"; }
snmp_bulkwalk() { in_a snmpbulkwalk "${snmp_opts[@]}" "127.0.0.1:$STACK_PORT" "$@"; }
peer_walk() { in_a snmpwalk "${snmp_opts[@]}" "127.0.0.1:$STACK_PEER_PORT" "$@"; }
peer_bulkwalk() { in_a snmpbulkwalk "${snmp_opts[@]}" "127.0.0.1:$STACK_PEER_PORT" "$@"; }

# The number of requests the subagent traced for loopback.
stack_lo_requests() {
    local n
    n=$(grep -c ">> request ifd stats for lo," "$STACK_DIR/trace.log" 2>/dev/null)
    echo "${n:-0}"
}

# Waits until the subagent (not the master's own interface MIB) serves
# ifHCInOctets of loopback: the subagent traces the request.
stack_wait_served() {
    local i before
    before=$(stack_lo_requests)
    for i in $(seq 200); do
        if snmp_get .1.3.6.1.2.1.31.1.1.1.6.1 2>/dev/null | grep -qE '^\.1\.3\.6\.1\.2\.1\.31\.1\.1\.1\.6\.1 [0-9]+$' &&
           [ "$(stack_lo_requests)" -gt "$before" ]; then
            return 0
        fi
        sleep 0.05
    done
    return 1
}

# Waits until the subagent last started has connected and sent its
# registrations, without asking it for counters.
stack_wait_started() {
    local i
    for i in $(seq 100); do
        if [ "$(grep -c "tarvo-agentx: running" "$STACK_DIR/agent.log" 2>/dev/null)" -gt "${STACK_AGENT_STARTS:-0}" ]; then
            sleep 0.5
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Stops what the stack started (by pid) and removes the namespaces.
stack_cleanup() {
    local i pid
    # Latest first: the subagent leaves before its master.
    for ((i = ${#STACK_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${STACK_PIDS[i]}
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    [ -n "${STACK_NS_A:-}" ] && ip netns del "$STACK_NS_A" 2>/dev/null
    [ -n "${STACK_NS_B:-}" ] && ip netns del "$STACK_NS_B" 2>/dev/null
    return 0
}
