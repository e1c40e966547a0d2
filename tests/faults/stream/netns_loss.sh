#!/bin/sh
# Runs a fault-table row inside a network namespace of its own whose
# nftables rule drops PERCENT % of the UDP packets at random (the kernels
# here have no netem). Only the namespace's loopback is up, so the simulator
# and the client of the row can reach nothing else.
#   netns_loss.sh PERCENT PROGRAM [ARGS...]
# Exit status 77 (a skipped test) without root, network namespaces or nft.
set -u
percent=$1
shift
skip() { echo "SKIP: $*" >&2; exit 77; }

[ "$(id -u)" = 0 ] || skip "needs root for a network namespace"
command -v ip >/dev/null 2>&1 || skip "ip (iproute2) is not installed"
command -v nft >/dev/null 2>&1 || skip "nft (nftables) is not installed"

ns="corvane-faults-$$-$percent"
ip netns add "$ns" 2>/dev/null || skip "cannot create a network namespace"
trap 'ip netns delete "$ns" 2>/dev/null' EXIT INT TERM
ip netns exec "$ns" ip link set lo up || skip "cannot bring up the namespace's loopback"
ip netns exec "$ns" nft -f - <<EOF || skip "nftables does not work inside the namespace"
table inet corvane_faults {
  chain out {
    type filter hook output priority 0; policy accept;
    meta l4proto udp numgen random mod 100 < $percent counter drop
  }
}
EOF

# The row reads the rule's counter, then deletes the rule for its next
# session.
CORVANE_FAULT_UDP_LOSS=$percent ip netns exec "$ns" "$@"
