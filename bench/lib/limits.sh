# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/limits.sh — the "limits" scenario group of bench/run: what a CRL of 100,000 entries and the
# per-client limits with 100,000 distinct sources cost FerryGate. Each scenario runs two FerryGates that
# differ only in the keys under test, "ferrygate" with them and "ferrygate-without" without, measured in
# turns; the report's CPU table gives FerryGate / ferrygate-without, the cost of the keys. Sourced by bench/run.

LIMITS_PORT=21080      # ferrygate, with the keys
LIMITS_OFF_PORT=21081  # ferrygate-without
REVOKED_ENTRIES=100000
DISTINCT_SOURCES=100000

# A CA, a client certificate it signed, and a CRL of the CA that revokes REVOKED_ENTRIES other serials
# (written straight into the CA's index, then signed by openssl ca).
make_limits_pki() {
  local d=$W/limits
  mkdir -p "$d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/ca.key" -out "$d/ca.pem" \
    -days 2 -subj /CN=bench-ca 2>/dev/null
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$d/client.key" -out "$d/client.csr" \
    -subj /CN=bench-client 2>/dev/null
  openssl x509 -req -in "$d/client.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -set_serial 1 -days 2 \
    -out "$d/client.pem" 2>/dev/null
  awk -v n="$REVOKED_ENTRIES" 'BEGIN { for (i = 2; i <= n + 1; i++)
    printf "R\t301231000000Z\t260101000000Z,keyCompromise\t%06X\tunknown\t/CN=revoked-%d\n", i, i }' >"$d/index.txt"
  echo 01 >"$d/crlnumber"
  printf '[ca]\ndefault_ca = bench\n[bench]\ndatabase = %s\ncrlnumber = %s\ndefault_md = sha256\ndefault_crl_days = 2\n' \
    "$d/index.txt" "$d/crlnumber" >"$d/ca.cnf"
  openssl ca -batch -config "$d/ca.cnf" -gencrl -keyfile "$d/ca.key" -cert "$d/ca.pem" -out "$d/revoked.crl" 2>>"$W/log"
  meta crl "$(openssl crl -in "$d/revoked.crl" -noout -text | grep -c 'Serial Number') revoked serials, $(wc -c <"$d/revoked.crl") bytes of PEM"
}

# start_limits_pair CPUS LISTEN_WITH LISTEN_WITHOUT: the two FerryGates in front of the echo backend, the
# listen sides' extra keys given as JSON members (each starting with a comma).
start_limits_pair() {
  local cpus=$1 name port extra
  rm -f "$W"/pids.*
  pinned "$GEN_CPUS" "$FGLOAD" serve --port $ECHO_PORT --echo --threads "$GEN_COUNT"
  started $!
  for name in ferrygate ferrygate-without; do
    if [ $name = ferrygate ]; then port=$LIMITS_PORT extra=$2; else port=$LIMITS_OFF_PORT extra=$3; fi
    printf '{"tunnels":[{"listen":{"address":"127.0.0.1","port":%s%s},"connect":{"address":"127.0.0.1","port":%s,"timeout":10}}]}\n' \
      "$port" "$extra" "$ECHO_PORT" >"$W/$name.json"
    pinned "$cpus" "$FERRYGATE" --foreground --mono --config "$W/$name.json"
    started $! $name
  done
  wait_port $ECHO_PORT
  wait_port $LIMITS_PORT
  wait_port $LIMITS_OFF_PORT
  sleep 0.5
}

# measure_judged_connections SCENARIO RELAY ROUND FGLOAD_OPTIONS...: new connections, each with one 64-byte exchange
# through the echo backend, against RELAY's port; the rate and the relay's CPU time per connection.
measure_judged_connections() {
  local scenario=$1 relay=$2 round=$3 port=$LIMITS_PORT out before start
  shift 3
  [ "$relay" = ferrygate-without ] && port=$LIMITS_OFF_PORT
  before=$(cpu_ticks "$relay")
  start=$(date +%s.%N)
  out=$(load handshakes --to "127.0.0.1:$port" --procs "$GEN_COUNT" --threads 4 --seconds "$SECONDS_EACH" \
    --warmup "$WARMUP" "$@")
  record "$scenario" "$relay" "$round" connections_per_s "$(field handshakes_per_s "$out")"
  record "$scenario" "$relay" "$round" failures "$(field failures "$out")"
  record_cpu "$scenario" "$relay" "$round" cpu_us_per_connection 1000000 "$before" "$(field total "$out")"
  record_cores "$scenario" "$relay" "$round" "$before" "$start"
}

run_limits_group() {
  local round relay d=$W/limits
  make_limits_pki
  split_cpus "$HANDSHAKE_RELAY_CPUS"
  local tls=",\"certs\":[{\"cert\":\"$W/ec.pem\",\"key\":\"$W/ec.key\"}],\"client-auth\":\"required\",\"ca\":[\"$d/ca.pem\"]"
  start_limits_pair "$RELAY_CPUS" "$tls,\"crl\":[\"$d/revoked.crl\"]" "$tls"
  for round in $(seq 1 "$ROUNDS"); do
    for relay in $(rotated "$round" ferrygate ferrygate-without); do
      measure_judged_connections crl-100k "$relay" "$round" --tls 1.3 --cert "$d/client.pem" --key "$d/client.key"
    done
  done
  stop_all
  # Limits that never refuse here, so every connection takes the whole path: the table holds every source
  # (the rate keeps idle ones), and the rules are checked on each.
  local limits=",\"source-deny\":[\"192.0.2.0/24\",\"2001:db8::/32\"],\"max-connections-per-client\":64"
  limits="$limits,\"connections-per-second-per-client\":1000,\"connection-burst-per-client\":1000"
  limits="$limits,\"client-table-size\":$DISTINCT_SOURCES"
  start_limits_pair "$RELAY_CPUS" "$limits" ""
  # Every source seen once before the rounds, so the table is full while they run.
  for relay in ferrygate ferrygate-without; do measure_judged_connections limits-fill "$relay" 0 --sources "$DISTINCT_SOURCES"; done
  for round in $(seq 1 "$ROUNDS"); do
    for relay in $(rotated "$round" ferrygate ferrygate-without); do
      measure_judged_connections limits-100k "$relay" "$round" --sources "$DISTINCT_SOURCES"
    done
  done
  stop_all
}
