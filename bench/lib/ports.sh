# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/ports.sh — the loopback port range of the run. Sourced by bench/run.
#
# Above about 14,000 new loopback connections per second to one port, the kernel's default range makes
# every connect search for a port whose TIME-WAIT is over, and the run measures that search instead of the
# relays (bench/README.md, "Ports"). The run widens the range for its duration, keeps its own listening
# ports out of it, and puts both settings back at the end.
PORT_RANGE_SETTING=/proc/sys/net/ipv4/ip_local_port_range
RESERVED_PORTS_SETTING=/proc/sys/net/ipv4/ip_local_reserved_ports
WIDE_PORT_RANGE="10000 65535"
BENCH_PORTS=20000-21099

# A port range as the report shows it: "32768-60999".
range_text() { echo "${1//[[:space:]]/-}"; }

widen_port_range() {
  local machine
  machine=$(cat $PORT_RANGE_SETTING)
  if [ ! -w $PORT_RANGE_SETTING ] || [ ! -w $RESERVED_PORTS_SETTING ]; then
    echo "bench: the loopback port range stays $(range_text "$machine") (not root): handshake rates" \
      "above about 14,000 per second then measure the kernel's port search" >&2
    PORT_RANGE_NOTE="$(range_text "$machine") (the machine's, not widened)"
    return 0
  fi
  SAVED_PORT_RANGE=$machine
  SAVED_RESERVED_PORTS=$(cat $RESERVED_PORTS_SETTING)
  echo "${SAVED_RESERVED_PORTS:+$SAVED_RESERVED_PORTS,}$BENCH_PORTS" >$RESERVED_PORTS_SETTING
  echo "$WIDE_PORT_RANGE" >$PORT_RANGE_SETTING
  PORT_RANGE_NOTE="$(range_text "$WIDE_PORT_RANGE") for the run, $BENCH_PORTS (the run's own) reserved; the machine's $(range_text "$machine") put back at the end"
}

restore_port_range() {
  [ -n "${SAVED_PORT_RANGE:-}" ] || return 0
  echo "$SAVED_RESERVED_PORTS" >$RESERVED_PORTS_SETTING
  echo "$SAVED_PORT_RANGE" >$PORT_RANGE_SETTING
}
