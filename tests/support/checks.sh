# What the project's shell checks share (the tests' and the packages'):
# sourced, not run, e.g. from tests/guest/:
#   . "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

# Counts a failed check and goes on, so that one run names every fault; the
# check ends with a failure once $failures is not zero.
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Ends the check at once: a failure that leaves nothing else to check.
die() { echo "FAIL: $*"; exit 1; }

# Ends the check as skipped (CTest's SKIP_RETURN_CODE 77), saying why.
skip() { echo "SKIP: $*"; exit 77; }

# wait_node_line LOG SECONDS [PID]: waits up to SECONDS of the clock for the
# virtual device's "node /dev/hidrawN" line in LOG, its standard output, and
# prints the node. With PID (the device program) it stops waiting once the
# program has ended. Fails if no such line came.
wait_node_line() {
    local log=$1 deadline=$((SECONDS + $2)) pid=${3:-} ended=0 node
    while :; do
        # Whether it has ended, asked first: all it printed is then in LOG.
        [[ -z $pid ]] || kill -0 "$pid" 2>/dev/null || ended=1
        node=$(sed -nE 's|^node (/dev/hidraw[0-9]+)$|\1|p' "$log" 2>/dev/null | head -n 1)
        [[ -n $node ]] && { echo "$node"; return 0; }
        ((!ended && SECONDS < deadline)) || return 1
        sleep 0.05
    done
}
