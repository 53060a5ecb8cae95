# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/measure.sh — the measurements of bench/run: each one runs fgload against one relay (or the
# direct path) and appends "scenario relay round metric value" lines to $W/raw.tsv. Sourced by bench/run.

record() { printf '%s\t%s\t%s\t%s\t%s\n' "$@" >>"$W/raw.tsv"; }
meta() { printf 'meta\t%s\t%s\n' "$1" "$2" >>"$W/meta.tsv"; }

# field NAME TEXT: the value of NAME=value in TEXT, or "fail".
field() { local v; v=$(printf '%s\n' "$2" | sed -n "s/.*$1=\([0-9.]*\).*/\1/p" | head -1); echo "${v:-fail}"; }

# rotated ROUND ITEMS...: the items, rotated by the round number, so no relay always goes first.
rotated() {
  local round=$1
  shift
  local items=("$@") n=$# i
  for ((i = 0; i < n; i++)); do printf '%s ' "${items[$(((i + round) % n))]}"; done
}

load() { taskset -c "$GEN_CPUS" "$FGLOAD" "$@" 2>>"$W/log" || true; }

make_certs() {
  openssl ecparam -name prime256v1 -genkey -noout -out "$W/ec.key" 2>/dev/null
  openssl req -x509 -new -key "$W/ec.key" -out "$W/ec.pem" -days 2 -subj /CN=localhost 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$W/rsa.key" -out "$W/rsa.pem" -days 2 -subj /CN=localhost 2>/dev/null
  local k
  for k in ec rsa; do cat "$W/$k.pem" "$W/$k.key" >"$W/$k.combined.pem"; done
}

record_machine() {
  meta mode "$mode"
  meta ferrygate_commit "$(git -C "$here/.." describe --always --dirty 2>/dev/null || echo unknown)"
  meta date "$(date -u +%Y-%m-%dT%H:%M:%SZ)"
  meta cpu "$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  meta cpus "$CPUS ($(joined "${CPU_IDS[@]}"))"
  meta memory "$(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo)"
  meta kernel "$(uname -sr)"
  meta os "$(. /etc/os-release && echo "$PRETTY_NAME")"
  meta openssl "$(openssl version)"
  meta rounds "$ROUNDS"
  meta seconds_per_measurement "$SECONDS_EACH (after $WARMUP s warm-up)"
  meta round_trips_per_measurement "$PINGS"
  meta idle_connections "$IDLE (descriptor limit $FD_LIMIT)"
  meta silent_clients "$SILENT"
  meta loopback_ports "$PORT_RANGE_NOTE"
  meta relay_cpus "bulk, latency, idle: $BULK_RELAY_CPUS of $CPUS; handshakes, resumption: $HANDSHAKE_RELAY_CPUS of $CPUS; scaling: ${SCALING_STEPS% } of $CPUS (the highest CPUs; the load on the others)"
  meta threads "haproxy nbthread, nginx worker_processes, hitch workers and FerryGate workers = relay CPUs; socat forks one single-threaded process per connection; stunnel runs one thread per connection"
  meta load "fgload on the other CPUs: bulk 64 KiB writes per stream; handshakes from one process per CPU with 4 threads each, one 64-byte exchange through an echo backend per connection, one OpenSSL library context per thread, no session reuse; TLS 1.3 with TLS_AES_128_GCM_SHA256, TLS 1.2 with ECDHE-*-AES128-GCM-SHA256; X25519 key exchange"
  local r
  for r in ferrygate socat haproxy nginx stunnel hitch; do meta "version_$r" "$(relay_version $r)"; done
}

# wait_port PORT: until something accepts on 127.0.0.1:PORT (at most 10 s).
wait_port() {
  local i
  for i in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "bench: nothing listens on port $1" >&2
  return 1
}

# The backends and every relay, on the current CPU split.
start_everything() {
  rm -f "$W"/pids.*
  local threads=$GEN_COUNT r
  pinned "$GEN_CPUS" "$FGLOAD" serve --port $SINK_PORT --threads "$threads"
  started $!
  pinned "$GEN_CPUS" "$FGLOAD" serve --port $ECHO_PORT --echo --threads "$threads"
  started $!
  start_direct "$RELAY_CPUS" "$RELAY_COUNT"
  for r in $(selected "$TLS_RELAYS $PLAIN_ONLY_RELAYS"); do "start_$r" "$RELAY_CPUS" "$RELAY_COUNT"; done
  wait_port $SINK_PORT
  wait_port $ECHO_PORT
  for r in direct $(selected "$TLS_RELAYS"); do
    wait_port "$(relay_port "$r" 2)"
    wait_port "$(relay_port "$r" 4)"
  done
  for r in $(selected "$PLAIN_ONLY_RELAYS"); do wait_port "$(relay_port "$r" 0)"; done
  sleep 0.5
}

# descendants PID: PID and every process below it.
descendants() {
  local parent=$1 f pid comm state ppid rest
  echo "$parent"
  for f in /proc/[0-9]*/stat; do
    read -r pid comm state ppid rest 2>/dev/null <"$f" || continue
    [ "$ppid" = "$parent" ] && descendants "$pid"
  done
  return 0
}

stop_all() {
  local pid p
  [ -f "$W/pids" ] || return 0
  while read -r pid; do
    for p in $(descendants "$pid" | sort -rn); do kill "$p" 2>/dev/null || true; done
  done <"$W/pids"
  wait 2>/dev/null || true
  : >"$W/pids"
}

# relay_processes RELAY: every process of the relay.
relay_processes() {
  local pid
  while read -r pid; do descendants "$pid"; done <"$W/pids.$1"
}

# relay_sum RELAY FILE AWK: the sum over the relay's processes of what AWK prints from /proc/<pid>/FILE.
relay_sum() {
  local total=0 p value
  for p in $(relay_processes "$1"); do
    value=$(awk "$3" "/proc/$p/$2" 2>/dev/null || echo 0)
    total=$((total + ${value:-0}))
  done
  echo "$total"
}

# pss_kib RELAY: proportional set size of the relay's processes together, in KiB.
pss_kib() { relay_sum "$1" smaps_rollup '/^Pss:/ {print $2}'; }
# cpu_ticks RELAY: CPU time of the relay's processes (and of their ended children), in clock ticks.
cpu_ticks() { relay_sum "$1" stat '{print $14 + $15 + $16 + $17}'; }
CLK_TCK=$(getconf CLK_TCK)

# record_cpu SCENARIO RELAY ROUND METRIC SCALE TICKS_BEFORE TOTAL: the relay's CPU time per unit of work
# (SCALE: 1000 for milliseconds, 1000000 for microseconds). Not for direct, which has no relay.
record_cpu() {
  [ "$2" = direct ] && return 0
  local after
  after=$(cpu_ticks "$2")
  record "$1" "$2" "$3" "$4" "$(awk -v a="$after" -v b="$6" -v t="$7" -v s="$5" -v hz="$CLK_TCK" \
    'BEGIN { if (t + 0 > 0) printf "%.3f", (a - b) / hz * s / t; else print "fail" }')"
}

# measure_bulk SCENARIO RELAY ROUND OFFSET STREAMS [TLS]
measure_bulk() {
  local tls=()
  [ -n "${6:-}" ] && tls=(--tls "$6")
  local out before
  before=$(cpu_ticks "$2")
  out=$(load bulk --to "127.0.0.1:$(relay_port "$2" "$4")" --streams "$5" --seconds "$SECONDS_EACH" --warmup "$WARMUP" "${tls[@]}")
  record "$1" "$2" "$3" gbit_per_s "$(field gbit_per_s "$out")"
  record_cpu "$1" "$2" "$3" cpu_ms_per_gb 1000 "$before" "$(field total_gb "$out")"
}

# measure_rtt SCENARIO RELAY ROUND OFFSET [TLS]
measure_rtt() {
  local tls=()
  [ -n "${5:-}" ] && tls=(--tls "$5")
  local out before
  before=$(cpu_ticks "$2")
  out=$(load pingpong --to "127.0.0.1:$(relay_port "$2" "$4")" --count "$PINGS" "${tls[@]}")
  record "$1" "$2" "$3" p50_us "$(field p50_us "$out")"
  record "$1" "$2" "$3" p99_us "$(field p99_us "$out")"
  record_cpu "$1" "$2" "$3" cpu_us_per_round_trip 1000000 "$before" "$(field total "$out")"
}

# measure_handshakes SCENARIO RELAY ROUND KIND [resume] (KIND: 13-ecdsa, 12-rsa, ...): full handshakes, or
# with "resume" handshakes that offer the last session ticket (and the share the relay resumed).
measure_handshakes() {
  local version=1.${4:1:1} offset=4 out before start resume=()
  [ "${4#*-}" = rsa ] && offset=3
  [ "${5:-}" = resume ] && resume=(--resume)
  before=$(cpu_ticks "$2")
  start=$(date +%s.%N)
  out=$(load handshakes --to "127.0.0.1:$(relay_port "$2" $offset)" --tls "$version" --procs "$GEN_COUNT" \
    --threads 4 --seconds "$SECONDS_EACH" --warmup "$WARMUP" "${resume[@]}")
  record "$1" "$2" "$3" handshakes_per_s "$(field handshakes_per_s "$out")"
  record "$1" "$2" "$3" failures "$(field failures "$out")"
  if [ -n "${resume[*]}" ]; then
    record "$1" "$2" "$3" resumed_share "$(awk -v r="$(field resumed "$out")" -v t="$(field total "$out")" \
      'BEGIN { if (t + 0 > 0 && r != "fail") printf "%.3f", r / t; else print "fail" }')"
  fi
  record_cpu "$1" "$2" "$3" cpu_us_per_handshake 1000000 "$before" "$(field total "$out")"
  record_cores "$1" "$2" "$3" "$before" "$start"
}

# record_cores SCENARIO RELAY ROUND TICKS_BEFORE START: the relay's CPUs kept busy since START (seconds of
# CPU time per second).
record_cores() {
  [ "$2" = direct ] && return 0
  local after
  after=$(cpu_ticks "$2")
  record "$1" "$2" "$3" relay_cores "$(awk -v a="$after" -v b="$4" -v s="$5" -v e="$(date +%s.%N)" -v hz="$CLK_TCK" \
    'BEGIN { printf "%.2f", (a - b) / hz / (e - s) }')"
}

# open_fds RELAY: descriptors the relay's processes hold together.
open_fds() {
  local total=0 p
  for p in $(relay_processes "$1"); do total=$((total + $(find "/proc/$p/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l))); done
  echo "$total"
}

# wait_accepted RELAY FDS_BEFORE COUNT: until the relay holds a descriptor for each of COUNT new clients and
# stops opening more (its backend connections), at most about 30 s. Silent clients give no other sign.
wait_accepted() {
  local i now last=-1
  for i in $(seq 100); do
    now=$(open_fds "$1")
    [ "$now" -ge $(($2 + $3)) ] && [ "$now" = "$last" ] && return 0
    last=$now
    sleep 0.3
  done
  echo "bench: $1 holds $now descriptors, expected at least $(($2 + $3))" >&2
}

# measure_idle SCENARIO RELAY OFFSET COUNT [TLS [silent]]: relay memory per idle connection, and a fresh
# connection served while they are held. The connections carry one exchange each; silent ones only connect
# (a TLS client that never sends its hello).
measure_idle() {
  local tls=() silent=() offset=$3 port before after out i pid open fds
  [ -n "${5:-}" ] && tls=(--tls "$5")
  [ "${6:-}" = silent ] && silent=(--silent)
  port=$(relay_port "$2" "$offset")
  load pingpong --to "127.0.0.1:$port" --count 100 "${tls[@]}" >/dev/null
  sleep 0.3
  before=$(pss_kib "$2")
  fds=$(open_fds "$2")
  : >"$W/idle.out"
  taskset -c "$GEN_CPUS" "$FGLOAD" idle --to "127.0.0.1:$port" --count "$4" --threads 8 --seconds 600 \
    "${tls[@]}" "${silent[@]}" >"$W/idle.out" 2>>"$W/log" &
  pid=$!
  for i in $(seq 1200); do
    grep -q ready "$W/idle.out" && break
    sleep 0.1
  done
  open=$(field open "$(cat "$W/idle.out")")
  if [ -n "${silent[*]}" ] && [ "$open" != fail ]; then wait_accepted "$2" "$fds" "$open"; fi
  sleep 0.5
  after=$(pss_kib "$2")
  out=$(load pingpong --to "127.0.0.1:$port" --count 200 "${tls[@]}")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  record "$1" "$2" 1 open "$open"
  record "$1" "$2" 1 failures "$(field failures "$(cat "$W/idle.out")")"
  if [ "$open" != fail ] && [ "$open" -gt 0 ]; then
    record "$1" "$2" 1 kib_per_conn "$(awk -v a="$after" -v b="$before" -v n="$open" 'BEGIN {printf "%.2f", (a - b) / n}')"
  else
    record "$1" "$2" 1 kib_per_conn fail
  fi
  record "$1" "$2" 1 fresh_p50_us "$(field p50_us "$out")"
  sleep 1
}
