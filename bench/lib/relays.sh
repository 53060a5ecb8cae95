# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/relays.sh — the relays under test: FerryGate and its peers, each with a fair configuration
# (every relay core in use where the peer can), all on loopback ports of their own. Sourced by bench/run.
#
# Every relay listens on five ports from its base:
#   +0 plain -> sink   +1 plain -> echo   +2 TLS (ECDSA P-256) -> sink   +3 TLS (RSA 2048) -> echo
#   +4 TLS (ECDSA P-256) -> echo
# "direct" is the path without a relay: the plain backends themselves, and fgload's own TLS servers.

# The relays' copy buffers, as large as FerryGate's: socat's 8 KiB and haproxy's and nginx's 16 KiB
# defaults halve (socat: quarter) their bulk throughput here.
RELAY_BUFFER=262144

SINK_PORT=20001
ECHO_PORT=20002

PLAIN_RELAYS="ferrygate socat haproxy haproxy-splice nginx"
TLS_RELAYS="ferrygate haproxy nginx stunnel hitch socat"
# Relays of the plain scenarios only: haproxy at its best for plain bulk, moving bytes by splice(2) through
# pipes as large as the buffers (its plain ports only).
PLAIN_ONLY_RELAYS="haproxy-splice"

relay_base() {
  case $1 in
    ferrygate) echo 21000 ;; socat) echo 21010 ;; haproxy) echo 21020 ;; nginx) echo 21030 ;;
    stunnel) echo 21040 ;; hitch) echo 21050 ;; direct) echo 21060 ;; haproxy-splice) echo 21070 ;;
  esac
}

# relay_port RELAY OFFSET
relay_port() {
  if [ "$1" = direct ]; then
    case $2 in
      0) echo $SINK_PORT; return ;;
      1) echo $ECHO_PORT; return ;;
    esac
  fi
  echo $(($(relay_base "$1") + $2))
}

backend_of() { case $1 in 0 | 2) echo $SINK_PORT ;; *) echo $ECHO_PORT ;; esac; }
cert_of() { case $1 in 3) echo "$W/rsa" ;; *) echo "$W/ec" ;; esac; }

# started PID [NAME]: remembers a process to stop at the end, and as one of relay NAME's processes, whose
# memory and CPU time are measured.
started() {
  echo "$1" >>"$W/pids"
  [ -n "${2:-}" ] && echo "$1" >>"$W/pids.$2"
  return 0
}

# pinned CPUS COMMAND...: runs COMMAND in the background on CPUS with its output in $W/log.
pinned() {
  local cpus=$1
  shift
  taskset -c "$cpus" "$@" >>"$W/log" 2>&1 &
}

start_direct() { # CPUS THREADS
  local off
  for off in 2 3 4; do
    local echo_flag=""
    [ $off != 2 ] && echo_flag=--echo
    pinned "$1" "$FGLOAD" serve --port "$(relay_port direct $off)" --threads "$2" $echo_flag \
      --cert "$(cert_of $off).pem" --key "$(cert_of $off).key"
    started $! direct
  done
}

start_ferrygate() { # CPUS THREADS (FerryGate runs one worker per CPU it may use)
  local off tunnels="" sep=""
  for off in 0 1 2 3 4; do
    local certs=""
    [ $off -ge 2 ] && certs=",\"certs\":[{\"cert\":\"$(cert_of $off).pem\",\"key\":\"$(cert_of $off).key\"}]"
    tunnels="$tunnels$sep{\"listen\":{\"address\":\"127.0.0.1\",\"port\":$(relay_port ferrygate $off)$certs},"
    tunnels="$tunnels\"connect\":{\"address\":\"127.0.0.1\",\"port\":$(backend_of $off),\"timeout\":10}}"
    sep=","
  done
  # FERRYGATE_KEYS: more top-level keys for FerryGate's configuration, e.g. '"metrics":{"port":21099},'
  echo "{${FERRYGATE_KEYS:-}\"tunnels\":[$tunnels]}" >"$W/ferrygate.json"
  pinned "$1" "$FERRYGATE" --foreground --mono --config "$W/ferrygate.json"
  started $! ferrygate
}

start_socat() { # CPUS THREADS (one process per connection: each relay is single-threaded by design)
  local off
  for off in 0 1 2 3 4; do
    local listen="TCP4-LISTEN:$(relay_port socat $off),bind=127.0.0.1"
    [ $off -ge 2 ] && listen="OPENSSL-LISTEN:$(relay_port socat $off),bind=127.0.0.1,cert=$(cert_of $off).pem,key=$(cert_of $off).key,verify=0"
    pinned "$1" socat -b "$RELAY_BUFFER" "$listen,fork,reuseaddr,nodelay,backlog=4096" "TCP4:127.0.0.1:$(backend_of $off),nodelay"
    started $! socat
  done
}

# haproxy_config NAME THREADS OFFSETS PIPES [OPTIONS...]: a configuration listening on relay NAME's ports at
# OFFSETS, with PIPES splice pipes at most (each two descriptors, taken from its connections' share of the
# descriptor limit) and OPTIONS as more lines of its defaults.
haproxy_config() {
  local name=$1 threads=$2 offsets=$3 pipes=$4 off option
  shift 4
  local maxconn=$(((FD_LIMIT - 200) / 2 - pipes))
  echo "global"
  echo "  nbthread $threads"
  echo "  tune.bufsize $RELAY_BUFFER"
  [ "$pipes" -gt 0 ] && echo "  maxpipes $pipes" && echo "  tune.pipesize $RELAY_BUFFER"
  echo "  maxconn $maxconn"
  echo "defaults"
  echo "  mode tcp"
  echo "  maxconn $maxconn"
  echo "  timeout connect 10s"
  echo "  timeout client 1h"
  echo "  timeout server 1h"
  for option in "$@"; do echo "  $option"; done
  for off in $offsets; do
    local ssl=""
    [ "$off" -ge 2 ] && ssl=" ssl crt $(cert_of "$off").combined.pem"
    echo "listen l$off"
    echo "  bind 127.0.0.1:$(relay_port "$name" "$off")$ssl"
    echo "  server s$off 127.0.0.1:$(backend_of "$off")"
  done
}

start_haproxy() { # CPUS THREADS
  haproxy_config haproxy "$2" "0 1 2 3 4" 0 >"$W/haproxy.cfg"
  pinned "$1" haproxy -db -f "$W/haproxy.cfg"
  started $! haproxy
}

start_haproxy-splice() { # CPUS THREADS (both directions always spliced: the bulk scenarios' best)
  haproxy_config haproxy-splice "$2" "0 1" 1024 "option splice-request" "option splice-response" >"$W/haproxy-splice.cfg"
  pinned "$1" haproxy -db -f "$W/haproxy-splice.cfg"
  started $! haproxy-splice
}

start_nginx() { # CPUS THREADS
  local off
  mkdir -p "$W/nginx"
  {
    echo "load_module /usr/lib/nginx/modules/ngx_stream_module.so;"
    echo "daemon off;"
    echo "worker_processes $2;"
    echo "worker_rlimit_nofile $FD_LIMIT;"
    echo "pid $W/nginx/nginx.pid;"
    echo "error_log $W/nginx/error.log warn;"
    # Each wake-up takes every queued client, as FerryGate's accept loop does (its default takes one).
    echo "events { worker_connections $((FD_LIMIT - 100)); multi_accept on; }"
    echo "stream {"
    for off in 0 1 2 3 4; do
      local ssl=""
      [ $off -ge 2 ] && ssl=" ssl"
      echo "  server {"
      echo "    listen 127.0.0.1:$(relay_port nginx $off) reuseport backlog=4096$ssl;"
      if [ $off -ge 2 ]; then
        echo "    ssl_certificate $(cert_of $off).pem;"
        echo "    ssl_certificate_key $(cert_of $off).key;"
        echo "    ssl_protocols TLSv1.2 TLSv1.3;"
      fi
      echo "    proxy_buffer_size $((RELAY_BUFFER / 1024))k;"
      echo "    proxy_pass 127.0.0.1:$(backend_of $off);"
      echo "    proxy_timeout 1h;"
      echo "  }"
    done
    echo "}"
  } >"$W/nginx.conf"
  pinned "$1" nginx -e "$W/nginx/error.log" -p "$W/nginx" -c "$W/nginx.conf"
  started $! nginx
}

start_stunnel() { # CPUS THREADS (one thread per connection)
  local off
  {
    echo "foreground = yes"
    echo "pid ="
    echo "debug = 3"
    echo "socket = l:TCP_NODELAY=1"
    echo "socket = r:TCP_NODELAY=1"
    for off in 2 3 4; do
      echo "[t$off]"
      echo "accept = 127.0.0.1:$(relay_port stunnel $off)"
      echo "connect = 127.0.0.1:$(backend_of $off)"
      echo "cert = $(cert_of $off).pem"
      echo "key = $(cert_of $off).key"
    done
  } >"$W/stunnel.conf"
  pinned "$1" stunnel4 "$W/stunnel.conf"
  started $! stunnel
}

# The settings every hitch instance of the bench shares, for THREADS workers.
hitch_common() { # THREADS
  echo "daemon = off"
  echo "workers = $1"
  echo "backlog = 4096"
  echo "tls-protos = TLSv1.2 TLSv1.3"
  echo "log-level = 0"
  # hitch refuses to run its workers as root.
  if [ "$(id -u)" -eq 0 ]; then echo "user = \"nobody\""; fi
}

# hitch serves one backend per instance: one instance for the sink ports, one for the echo port.
start_hitch() { # CPUS THREADS
  local off instance
  for instance in sink echo; do
    {
      hitch_common "$2"
      [ $instance = sink ] && echo "backend = \"[127.0.0.1]:$SINK_PORT\"" || echo "backend = \"[127.0.0.1]:$ECHO_PORT\""
      for off in 2 3 4; do
        if { [ $instance = sink ] && [ $off = 2 ]; } || { [ $instance = echo ] && [ $off != 2 ]; }; then
          echo "frontend = {"
          echo "  host = \"127.0.0.1\""
          echo "  port = \"$(relay_port hitch $off)\""
          echo "  pem-file = \"$(cert_of $off).combined.pem\""
          echo "}"
        fi
      done
    } >"$W/hitch-$instance.conf"
    pinned "$1" hitch --config="$W/hitch-$instance.conf"
    started $! hitch
  done
}

# relay_version NAME: one line naming the version under test.
relay_version() {
  case $1 in
    ferrygate) "$FERRYGATE" --version --mono 2>&1 | grep -m1 -i version ;;
    socat) socat -V 2>&1 | grep -m1 'socat version' ;;
    haproxy | haproxy-splice) haproxy -v 2>&1 | head -1 ;;
    nginx) nginx -v 2>&1 | head -1 ;;
    stunnel) stunnel4 -version 2>&1 | grep -m1 '^stunnel' ;;
    hitch) hitch --version 2>&1 | head -1 ;;
  esac
}
