# bench/lib/ports.sh — the loopback port range of the run. Sourced by bench/run.
#
# Every relayed handshake opens two loopback connections, and the side that closes first keeps its port in
# TIME-WAIT. Loopback may reuse such a port after one second, so the kernel's default range (32768-60999,
# whose even half a connect searches first) holds about 14,000 new connections to one address and port
# per second. Above that each connect searches the range for a port old enough (`__inet_hash_connect`,
# `tcp_twsk_unique`), and the relay's and the load's CPU goes there: FerryGate on 5 CPUs made 14,300 TLS
# 1.3 handshakes per second with the default range and 17,000 with the wide one. The run widens the range
# for its duration, keeps its own listening ports out of it, and puts both settings back at the end.
PORT_RANGE_SETTING=/proc/sys/net/ipv4/ip_local_port_range
RESERVED_PORTS_SETTING=/proc/sys/net/ipv4/ip_local_reserved_ports
WIDE_PORT_RANGE="10000 65535"
BENCH_PORTS=20000-21099

widen_port_range() {
  if [ ! -w $PORT_RANGE_SETTING ] || [ ! -w $RESERVED_PORTS_SETTING ]; then
    echo "bench: the loopback port range stays $(tr '\t' '-' <$PORT_RANGE_SETTING) (not root): handshake rates" \
      "above about 14,000 per second then measure the kernel's port search" >&2
    PORT_RANGE_NOTE="$(tr '\t' '-' <$PORT_RANGE_SETTING) (the machine's, not widened)"
    return 0
  fi
  SAVED_PORT_RANGE=$(cat $PORT_RANGE_SETTING)
  SAVED_RESERVED_PORTS=$(cat $RESERVED_PORTS_SETTING)
  echo "${SAVED_RESERVED_PORTS:+$SAVED_RESERVED_PORTS,}$BENCH_PORTS" >$RESERVED_PORTS_SETTING
  echo "$WIDE_PORT_RANGE" >$PORT_RANGE_SETTING
  PORT_RANGE_NOTE="${WIDE_PORT_RANGE/ /-} for the run, $BENCH_PORTS (the run's own) reserved; the machine's ${SAVED_PORT_RANGE//[[:space:]]/-} put back at the end"
}

restore_port_range() {
  [ -n "${SAVED_PORT_RANGE:-}" ] || return 0
  echo "$SAVED_RESERVED_PORTS" >$RESERVED_PORTS_SETTING
  echo "$SAVED_PORT_RANGE" >$PORT_RANGE_SETTING
}
