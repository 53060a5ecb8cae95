# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/http.sh — real HTTP clients through each TLS terminator: wrk with keep-alive and with a new
# connection (a full TLS 1.3 handshake) per request, and h2load over h2 negotiated by ALPN, all in front of
# one nginx serving two answers (1.4 KB and 64 KiB). Sourced by bench/run after relays.sh and measure.sh.
#
# The terminators run as instances of their own, each listening on two ports from its relay base:
#   +5 TLS (ECDSA P-256) -> nginx HTTP/1.1   +6 TLS (ECDSA P-256, ALPN h2) -> nginx h2 in clear text
# stunnel offers no ALPN, so it has no +6.

HTTP_PORT=20011
H2C_PORT=20012
HTTP_RELAYS="ferrygate haproxy nginx stunnel hitch"
HTTP_ANSWERS=${HTTP_ANSWERS:-"1k4 64k"}
# Connections of wrk, and h2load's connections and streams on each.
HTTP_CONNECTIONS=64
H2_CLIENTS=16
H2_STREAMS=16

answer_bytes() { case $1 in 1k4) echo 1400 ;; 64k) echo 65536 ;; esac; }

# The nginx every terminator forwards to, on the load CPUs: plain HTTP/1.1 and h2 with prior knowledge.
start_http_backend() { # CPUS WORKERS
  local a
  mkdir -p "$W/www" "$W/nginx-http"
  for a in $HTTP_ANSWERS; do head -c "$(answer_bytes "$a")" /dev/zero | tr '\0' x >"$W/www/$a"; done
  {
    echo "daemon off;"
    # The work directory is the run's own: its workers read the answers there.
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "worker_processes $2;"
    echo "worker_rlimit_nofile $FD_LIMIT;"
    echo "pid $W/nginx-http/nginx.pid;"
    echo "error_log $W/nginx-http/error.log warn;"
    echo "events { worker_connections 65536; multi_accept on; }"
    echo "http {"
    echo "  access_log off;"
    echo "  keepalive_requests 100000000;"
    echo "  server { listen 127.0.0.1:$HTTP_PORT reuseport backlog=4096; root $W/www; }"
    echo "  server { listen 127.0.0.1:$H2C_PORT http2 reuseport backlog=4096; root $W/www; }"
    echo "}"
  } >"$W/nginx-http.conf"
  pinned "$1" nginx -e "$W/nginx-http/error.log" -p "$W/nginx-http" -c "$W/nginx-http.conf"
  started $!
}

# The two ports of a terminator in front of nginx: its own TLS listeners, one with ALPN h2.
http_port() { echo $(($(relay_base "$1") + $2)); } # RELAY 5|6

start_http_ferrygate() { # CPUS THREADS
  local tls="\"certs\":[{\"cert\":\"$W/ec.pem\",\"key\":\"$W/ec.key\"}]"
  {
    echo "{\"tunnels\":["
    echo "{\"listen\":{\"address\":\"127.0.0.1\",\"port\":$(http_port ferrygate 5),$tls},"
    echo " \"connect\":{\"address\":\"127.0.0.1\",\"port\":$HTTP_PORT,\"timeout\":10}},"
    echo "{\"listen\":{\"address\":\"127.0.0.1\",\"port\":$(http_port ferrygate 6),$tls,\"custom\":\"nextProtos: h2\"},"
    echo " \"connect\":{\"address\":\"127.0.0.1\",\"port\":$H2C_PORT,\"timeout\":10}}"
    echo "]}"
  } >"$W/ferrygate-http.json"
  pinned "$1" "$FERRYGATE" --foreground --mono --config "$W/ferrygate-http.json"
  started $! ferrygate
}

start_http_haproxy() { # CPUS THREADS
  local off
  {
    echo "global"
    echo "  nbthread $2"
    echo "  tune.bufsize $RELAY_BUFFER"
    echo "  maxconn $(((FD_LIMIT - 200) / 2))"
    echo "defaults"
    echo "  mode tcp"
    echo "  maxconn $(((FD_LIMIT - 200) / 2))"
    echo "  timeout connect 10s"
    echo "  timeout client 1h"
    echo "  timeout server 1h"
    for off in 5 6; do
      echo "listen h$off"
      echo "  bind 127.0.0.1:$(http_port haproxy $off) ssl crt $W/ec.combined.pem$([ $off = 6 ] && echo " alpn h2")"
      echo "  server s$off 127.0.0.1:$([ $off = 6 ] && echo $H2C_PORT || echo $HTTP_PORT)"
    done
  } >"$W/haproxy-http.cfg"
  pinned "$1" haproxy -db -f "$W/haproxy-http.cfg"
  started $! haproxy
}

start_http_nginx() { # CPUS THREADS
  local off
  mkdir -p "$W/nginx-tls"
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    echo "daemon off;"
    echo "worker_processes $2;"
    echo "worker_rlimit_nofile $FD_LIMIT;"
    echo "pid $W/nginx-tls/nginx.pid;"
    echo "error_log $W/nginx-tls/error.log warn;"
    echo "events { worker_connections $((FD_LIMIT - 100)); multi_accept on; }"
    echo "stream {"
    for off in 5 6; do
      echo "  server {"
      echo "    listen 127.0.0.1:$(http_port nginx $off) reuseport backlog=4096 ssl;"
      echo "    ssl_certificate $W/ec.pem;"
      echo "    ssl_certificate_key $W/ec.key;"
      echo "    ssl_protocols TLSv1.2 TLSv1.3;"
      [ $off = 6 ] && echo "    ssl_alpn h2;"
      echo "    proxy_buffer_size $((RELAY_BUFFER / 1024))k;"
      echo "    proxy_pass 127.0.0.1:$([ $off = 6 ] && echo $H2C_PORT || echo $HTTP_PORT);"
      echo "    proxy_timeout 1h;"
      echo "  }"
    done
    echo "}"
  } >"$W/nginx-tls.conf"
  pinned "$1" nginx -e "$W/nginx-tls/error.log" -p "$W/nginx-tls" -c "$W/nginx-tls.conf"
  started $! nginx
}

start_http_stunnel() { # CPUS THREADS (one thread per connection; no ALPN)
  {
    echo "foreground = yes"
    echo "pid ="
    echo "debug = 3"
    echo "socket = l:TCP_NODELAY=1"
    echo "socket = r:TCP_NODELAY=1"
    echo "[h5]"
    echo "accept = 127.0.0.1:$(http_port stunnel 5)"
    echo "connect = 127.0.0.1:$HTTP_PORT"
    echo "cert = $W/ec.pem"
    echo "key = $W/ec.key"
  } >"$W/stunnel-http.conf"
  pinned "$1" stunnel4 "$W/stunnel-http.conf"
  started $! stunnel
}

start_http_hitch() { # CPUS THREADS (one backend per instance)
  local off
  for off in 5 6; do
    {
      hitch_common "$2"
      [ $off = 6 ] && echo "alpn-protos = \"h2\""
      echo "backend = \"[127.0.0.1]:$([ $off = 6 ] && echo $H2C_PORT || echo $HTTP_PORT)\""
      echo "frontend = {"
      echo "  host = \"127.0.0.1\""
      echo "  port = \"$(http_port hitch $off)\""
      echo "  pem-file = \"$W/ec.combined.pem\""
      echo "}"
    } >"$W/hitch-http$off.conf"
    pinned "$1" hitch --config="$W/hitch-http$off.conf"
    started $! hitch
  done
}

# The backend on the load CPUs and every chosen terminator on the relay CPUs.
start_http() {
  rm -f "$W"/pids.*
  local r
  start_http_backend "$GEN_CPUS" "$(((GEN_COUNT / 3) > 0 ? GEN_COUNT / 3 : 1))"
  for r in $(selected "$HTTP_RELAYS"); do "start_http_$r" "$RELAY_CPUS" "$RELAY_COUNT"; done
  wait_port $HTTP_PORT
  wait_port $H2C_PORT
  for r in $(selected "$HTTP_RELAYS"); do wait_port "$(http_port "$r" 5)"; done
  sleep 0.5
}

# wrk and h2load take the machine's OpenSSL configuration, which may put a costlier group than X25519 first
# (P-384 makes every handshake about four times the work): they get one of the run's own, which offers the
# key share fgload offers.
http_client_tls() {
  [ -f "$W/client-openssl.cnf" ] || printf '%s\n' "openssl_conf = init" "[init]" "ssl_conf = ssl" "[ssl]" \
    "system_default = tls" "[tls]" "Groups = X25519:P-256" >"$W/client-openssl.cnf"
  echo "$W/client-openssl.cnf"
}
http_load() { OPENSSL_CONF=$(http_client_tls) taskset -c "$GEN_CPUS" "$@" 2>>"$W/log" || true; }

# Whole seconds for the tools that take no fractions.
whole_seconds() { awk -v s="$1" 'BEGIN { n = int(s + 0.999); print (n > 0 ? n : 1) }'; }

# wrk's "99%  15.70ms" (us, ms or s) in milliseconds, or "fail".
wrk_p99_ms() {
  printf '%s\n' "$1" | awk '$1 == "99%" {
      v = $2 + 0; u = $2; sub(/^[0-9.]+/, "", u)
      printf "%.3f", u == "us" ? v / 1000 : u == "s" ? v * 1000 : v; found = 1; exit }
    END { if (!found) print "fail" }'
}

# measure_wrk SCENARIO RELAY ROUND ANSWER keep-alive|close
measure_wrk() {
  local header=() out before requests
  [ "$5" = close ] && header=(-H "Connection: close")
  before=$(cpu_ticks "$2")
  out=$(http_load wrk -t "$(((GEN_COUNT / 2) > 0 ? GEN_COUNT / 2 : 1))" -c "$HTTP_CONNECTIONS" \
    -d "$(whole_seconds "$SECONDS_EACH")s" --latency "${header[@]}" "https://127.0.0.1:$(http_port "$2" 5)/$4")
  requests=$(printf '%s\n' "$out" | awk '/requests in/ { print $1; exit }')
  record "$1" "$2" "$3" req_per_s "$(printf '%s\n' "$out" | awk '/^Requests\/sec:/ { print $2; f = 1 } END { if (!f) print "fail" }')"
  record "$1" "$2" "$3" p99_ms "$(wrk_p99_ms "$out")"
  record "$1" "$2" "$3" errors "$(printf '%s\n' "$out" | awk '/Socket errors|Non-2xx/ { gsub(/[^0-9 ]/, " "); for (i = 1; i <= NF; i++) n += $i } END { print n + 0 }')"
  record_cpu "$1" "$2" "$3" cpu_us_per_request 1000000 "$before" "${requests:-0}"
}

# measure_h2 SCENARIO RELAY ROUND ANSWER: h2load over one TLS connection per client, ALPN h2; p99 from its
# per-request log.
measure_h2() {
  local out before requests seconds
  seconds=$(whole_seconds "$SECONDS_EACH")
  before=$(cpu_ticks "$2")
  out=$(http_load h2load -t "$(((GEN_COUNT / 2) > 0 ? GEN_COUNT / 2 : 1))" -c "$H2_CLIENTS" \
    -m "$H2_STREAMS" -D "$seconds" --warm-up-time=1 --log-file="$W/h2.log" \
    "https://127.0.0.1:$(http_port "$2" 6)/$4")
  requests=$(printf '%s\n' "$out" | awk '/^requests:/ { print $8; exit }')
  record "$1" "$2" "$3" req_per_s "$(printf '%s\n' "$out" | awk '/^finished in/ { print $4 + 0; f = 1 } END { if (!f) print "fail" }')"
  record "$1" "$2" "$3" p99_ms "$(sort -n -k3 "$W/h2.log" 2>/dev/null | awk '{ t[NR] = $3 } END {
      if (NR) printf "%.3f", t[int(0.99 * (NR - 1)) + 1] / 1000; else print "fail" }')"
  record "$1" "$2" "$3" errors "$(printf '%s\n' "$out" | awk '/^requests:/ { print $10 + $12; exit }')"
  record_cpu "$1" "$2" "$3" cpu_us_per_request 1000000 "$before" "${requests:-0}"
  rm -f "$W/h2.log"
}

# Every HTTP scenario of one round, through every chosen terminator.
measure_http_round() { # ROUND
  local relay a
  for relay in $(rotated "$1" $(selected "$HTTP_RELAYS")); do
    for a in $HTTP_ANSWERS; do
      measure_wrk "http-ka-$a" "$relay" "$1" "$a" keep-alive
      measure_wrk "http-close-$a" "$relay" "$1" "$a" close
    done
    [ "$relay" = stunnel ] || measure_h2 h2-1k4 "$relay" "$1" 1k4
  done
}
