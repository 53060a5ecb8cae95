# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/rates.sh — short plain connections per second: connect, one 64-byte exchange through the echo
# backend, close, from the same clients as the handshake scenarios. Sourced by bench/run after measure.sh.

# measure_connections SCENARIO RELAY ROUND
measure_connections() {
  local out before start
  before=$(cpu_ticks "$2")
  start=$(date +%s.%N)
  out=$(load handshakes --to "127.0.0.1:$(relay_port "$2" 1)" --procs "$GEN_COUNT" --threads 4 \
    --seconds "$SECONDS_EACH" --warmup "$WARMUP")
  record "$1" "$2" "$3" connections_per_s "$(field handshakes_per_s "$out")"
  record "$1" "$2" "$3" failures "$(field failures "$out")"
  record_cpu "$1" "$2" "$3" cpu_us_per_connection 1000000 "$before" "$(field total "$out")"
  record_cores "$1" "$2" "$3" "$before" "$start"
}
