# SPDX-License-Identifier: BSD-2-Clause
# bench/lib/report.awk — turns bench/run's raw measurements into the results report: medians of the rounds,
# ratios to the direct path and between FerryGate and the best peer, checked against the targets.
# Input: meta lines "meta key value", then "scenario relay round metric value". Output: -v format=markdown|json.

function median(list,    n, v, i, j, t) {
  n = split(list, v, " ")
  if (n == 0) return "fail"
  for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
  return n % 2 ? v[(n + 1) / 2] + 0 : (v[n / 2] + v[n / 2 + 1]) / 2
}
function has(s, r, m) { return (s SUBSEP r SUBSEP m) in values }
function med(s, r, m) { return has(s, r, m) ? median(values[s, r, m]) : "fail" }
function num(x) { return x != "fail" && x != "" }
function fmt(x) { return num(x) ? sprintf(x == int(x) || x >= 100 ? "%.0f" : x >= 10 || x <= -10 ? "%.1f" : "%.2f", x) : "-" }
function ratio(a, b) { return num(a) && num(b) && b != 0 ? a / b : "fail" }
function jstr(t) { gsub(/\\/, "\\\\", t); gsub(/"/, "\\\"", t); return "\"" t "\"" }
function jnum(x) { return num(x) ? sprintf("%.4g", x) : "null" }

# The score of a relay in a scenario: the primary metric, or the latency it adds to the direct path.
function score(s, r,    v, d) {
  v = med(s, r, metric[s])
  if (kind[s] != "added") return v
  d = med(s, "direct", metric[s])
  return num(v) && num(d) ? v - d : "fail"
}
# The best peer (not FerryGate, not direct) by score; sets bestScore.
function bestPeer(s,    i, r, v, best) {
  best = ""; bestScore = "fail"
  for (i = 1; i <= nrelays[s]; i++) {
    r = relay[s, i]
    if (r == "ferrygate" || r == "direct") continue
    v = score(s, r)
    if (!num(v)) continue
    if (!num(bestScore) || (higher[s] ? v > bestScore : v < bestScore)) { best = r; bestScore = v }
  }
  return best
}
function define(s, t, m, k, h, tgt) { order[++nscen] = s; title[s] = t; metric[s] = m; kind[s] = k; higher[s] = h; target[s] = tgt }
# The relay CPU time per unit of work of a scenario, when measured.
function cpuMetric(s,    k) {
  for (k = 1; k <= nmetrics[s]; k++) if (metrics[s, k] ~ /^cpu_/) return metrics[s, k]
  return ""
}
# The peer that spends the least CPU per unit; sets leastCpu.
function thriftiestPeer(s, m,    i, r, v, best) {
  best = ""; leastCpu = "fail"
  for (i = 1; i <= nrelays[s]; i++) {
    r = relay[s, i]
    if (r == "ferrygate" || r == "direct") continue
    v = med(s, r, m)
    if (num(v) && (!num(leastCpu) || v < leastCpu)) { best = r; leastCpu = v }
  }
  return best
}

BEGIN {
  define("plain-1", "Plain TCP throughput, 1 stream (Gbit/s)", "gbit_per_s", "value", 1, 1.1)
  define("plain-8", "Plain TCP throughput, 8 streams (Gbit/s)", "gbit_per_s", "value", 1, 1.1)
  define("tls-1", "TLS 1.3 AES-128-GCM bulk, TLS to plain, 1 stream (Gbit/s)", "gbit_per_s", "value", 1, 1.1)
  define("tls-8", "TLS 1.3 AES-128-GCM bulk, TLS to plain, 8 streams (Gbit/s)", "gbit_per_s", "value", 1, 1.1)
  define("hs-13-ecdsa", "New full handshakes per second, TLS 1.3, ECDSA P-256", "handshakes_per_s", "value", 1, 1.0)
  define("hs-12-ecdsa", "New full handshakes per second, TLS 1.2, ECDSA P-256", "handshakes_per_s", "value", 1, "")
  define("hs-13-rsa", "New full handshakes per second, TLS 1.3, RSA 2048", "handshakes_per_s", "value", 1, "")
  define("hs-12-rsa", "New full handshakes per second, TLS 1.2, RSA 2048", "handshakes_per_s", "value", 1, "")
  define("resume-13-ecdsa", "Resumed handshakes per second (session tickets), TLS 1.3, ECDSA P-256", "handshakes_per_s", "value", 1, 1.1)
  define("conn-plain", "Short plain connections per second (connect, one 64-byte exchange, close)", "connections_per_s", "value", 1, 1.1)
  define("http-ka-1k4", "wrk, keep-alive, 1.4 KB answers, TLS 1.3 to nginx (requests/s)", "req_per_s", "value", 1, 1.0)
  define("http-ka-64k", "wrk, keep-alive, 64 KiB answers, TLS 1.3 to nginx (requests/s)", "req_per_s", "value", 1, "")
  define("http-close-1k4", "wrk, a TLS 1.3 handshake per request, 1.4 KB answers (p99 ms)", "p99_ms", "value", 0, 1.0)
  define("http-close-64k", "wrk, a TLS 1.3 handshake per request, 64 KiB answers (p99 ms)", "p99_ms", "value", 0, 1.0)
  define("h2-1k4", "h2load, h2 by ALPN, 1.4 KB answers, TLS 1.3 to nginx (requests/s)", "req_per_s", "value", 1, "")
  nsteps = split("1 2 3 4 5", steps, " ")
  for (i = 1; i <= nsteps; i++) {
    define("scale-" steps[i], "New full handshakes per second, TLS 1.3, ECDSA P-256, on " steps[i] " relay CPU" (steps[i] > 1 ? "s" : ""), "handshakes_per_s", "value", 1, "")
    define("scale-rsa-" steps[i], "New full handshakes per second, TLS 1.3, RSA 2048, on " steps[i] " relay CPU" (steps[i] > 1 ? "s" : ""), "handshakes_per_s", "value", 1, "")
  }
  define("crl-100k", "Relay CPU per full handshake with a client certificate, TLS 1.3 ECDSA, with a CRL of 100,000 entries (µs; ferrygate-without: no CRL; target: at most 2 % more)", "cpu_us_per_connection", "value", 0, 1.02)
  define("limits-100k", "Relay CPU per plain connection with per-client limits over 100,000 distinct sources (µs; ferrygate-without: no limits; target: at most 2 % more)", "cpu_us_per_connection", "value", 0, 1.02)
  define("rtt-plain", "64-byte round trip, plain (µs; added = relay - direct)", "p50_us", "added", 0, 0.8)
  define("rtt-tls", "64-byte round trip, TLS 1.3 to plain (µs; added = relay - direct)", "p50_us", "added", 0, 0.9)
  define("idle-plain", "Relay memory per idle connection, plain (KiB of PSS)", "kib_per_conn", "value", 0, 1.0)
  define("idle-tls", "Relay memory per idle connection, TLS 1.3 to plain (KiB of PSS)", "kib_per_conn", "value", 0, 1.0)
  define("silent-plain", "Relay memory per silent client (connects, sends nothing), plain (KiB of PSS)", "kib_per_conn", "value", 0, "")
  define("silent-tls", "Relay memory per silent client (connects, never starts its handshake), TLS listener (KiB of PSS; FerryGate's target: at most 6)", "kib_per_conn", "value", 0, "")
}

$1 == "meta" { mkey[++nmeta] = $2; mval[nmeta] = $3; next }
{
  s = $1; r = $2; m = $4
  if (!((s, r) in seen)) { seen[s, r] = 1; relay[s, ++nrelays[s]] = r }
  if (!((s, m) in seenMetric)) { seenMetric[s, m] = 1; metrics[s, ++nmetrics[s]] = m }
  # Read before the assignment: some awks create the element being assigned before the right side runs.
  before = has(s, r, m) ? values[s, r, m] : ""
  if ($5 != "fail") values[s, r, m] = (before == "" ? "" : before " ") $5
  else values[s, r, m] = before
}

# A Markdown section title and the head of its table; `columns` separated by " | ".
function heading(title, columns,    n, parts, line, i) {
  print ""
  print title
  print ""
  print "| " columns " |"
  n = split(columns, parts, / \| /)
  line = "|"
  for (i = 1; i <= n; i++) line = line "---|"
  print line
}

function markdown(    i, j, k, s, r, m, b, fg, q, met, d, v, line) {
  print "# FerryGate benchmark results"
  print ""
  print "| | |"
  print "|---|---|"
  for (i = 1; i <= nmeta; i++) print "| " mkey[i] " | " mval[i] " |"
  heading("## Against the targets (FerryGate / best peer, medians of one run)",
    "scenario | FerryGate | best peer | FerryGate / best peer | target | met")
  for (i = 1; i <= nscen; i++) {
    s = order[i]
    if (!nrelays[s] || !((s, "ferrygate") in seen)) continue
    b = bestPeer(s); fg = score(s, "ferrygate"); q = ratio(fg, bestScore)
    met = target[s] == "" || !num(q) ? "-" : (higher[s] ? q >= target[s] : q <= target[s]) ? "yes" : "no"
    print "| " s " | " fmt(fg) " | " (b == "" ? "-" : b " " fmt(bestScore)) " | " fmt(q) " | " \
      (target[s] == "" ? "-" : (higher[s] ? ">= " : "<= ") target[s]) " | " met " |"
  }
  heading("## Relay CPU time per unit of work (lower is better; less disturbed by other load on the machine)",
    "scenario | unit | FerryGate | thriftiest peer | FerryGate / peer")
  for (i = 1; i <= nscen; i++) {
    s = order[i]
    m = cpuMetric(s)
    if (m == "" || !((s, "ferrygate") in seen)) continue
    b = thriftiestPeer(s, m); fg = med(s, "ferrygate", m)
    print "| " s " | " m " | " fmt(fg) " | " (b == "" ? "-" : b " " fmt(leastCpu)) " | " fmt(ratio(fg, leastCpu)) " |"
  }
  scaling("scale-", "TLS 1.3 ECDSA")
  scaling("scale-rsa-", "TLS 1.3 RSA 2048")
  for (i = 1; i <= nscen; i++) {
    s = order[i]
    if (!nrelays[s]) continue
    print ""
    print "### " s ": " title[s]
    print ""
    line = "| relay |"
    for (k = 1; k <= nmetrics[s]; k++) line = line " " metrics[s, k] " |"
    line = line (kind[s] == "added" ? " added p50 | added p99 |" : " x direct |") " FerryGate / relay |"
    print line
    line = "|---|"
    for (k = 1; k <= nmetrics[s] + (kind[s] == "added" ? 3 : 2); k++) line = line "---|"
    print line
    fg = score(s, "ferrygate")
    for (j = 1; j <= nrelays[s]; j++) {
      r = relay[s, j]
      line = "| " r " |"
      for (k = 1; k <= nmetrics[s]; k++) line = line " " fmt(med(s, r, metrics[s, k])) " |"
      if (kind[s] == "added") {
        d = med(s, r, "p99_us"); v = med(s, "direct", "p99_us")
        line = line " " (r == "direct" ? "-" : fmt(score(s, r))) " | " (r == "direct" || !num(d) || !num(v) ? "-" : fmt(d - v)) " |"
      } else {
        line = line " " fmt(ratio(med(s, r, metric[s]), med(s, "direct", metric[s]))) " |"
      }
      line = line " " (r == "ferrygate" || (r == "direct" && kind[s] == "added") ? "-" : fmt(ratio(fg, score(s, r)))) " |"
      print line
    }
  }
}

# Handshakes per second on 1, 2, 3 and 5 relay CPUs (scenarios PREFIX1, PREFIX2, ...) and, for each, the
# rate over the relay CPUs times the rate on one (1.0 is linear); FerryGate's target is at least 0.9 on the
# most CPUs measured.
function scaling(prefix, label,    i, j, r, n, line, one, v, last, q) {
  if (!nrelays[prefix "1"]) return
  line = "relay"
  for (i = 1; i <= nsteps; i++) if (nrelays[prefix steps[i]]) { line = line " | " steps[i] " CPU" (steps[i] > 1 ? "s" : ""); last = steps[i] }
  heading("## Handshake scaling (" label "; handshakes/s, relay cores used, and / (CPUs x rate on 1); target for FerryGate: >= 0.9 on " last " CPUs)", line)
  for (j = 1; j <= nrelays[prefix "1"]; j++) {
    r = relay[prefix "1", j]
    one = med(prefix "1", r, "handshakes_per_s")
    line = "| " r
    for (i = 1; i <= nsteps; i++) {
      n = steps[i]
      if (!nrelays[prefix n]) continue
      v = med(prefix n, r, "handshakes_per_s")
      q = ratio(v, num(one) ? one * n : "fail")
      line = line " | " fmt(v) (r == "direct" ? "" : " (" fmt(med(prefix n, r, "relay_cores")) " cores)") " x" fmt(q)
    }
    print line " |"
  }
}

function json(    i, j, k, s, r, b, fg, q, m, sep, sep2, sep3) {
  print "{"
  print "  \"machine\": {"
  for (i = 1; i <= nmeta; i++) print "    " jstr(mkey[i]) ": " jstr(mval[i]) (i < nmeta ? "," : "")
  print "  },"
  print "  \"scenarios\": {"
  sep = ""
  for (i = 1; i <= nscen; i++) {
    s = order[i]
    if (!nrelays[s]) continue
    printf "%s    %s: {\n      \"title\": %s,\n      \"metric\": %s,\n      \"relays\": {\n", sep, jstr(s), jstr(title[s]), jstr(metric[s])
    sep2 = ""
    for (j = 1; j <= nrelays[s]; j++) {
      r = relay[s, j]
      printf "%s        %s: {", sep2, jstr(r)
      sep3 = ""
      for (k = 1; k <= nmetrics[s]; k++) {
        printf "%s%s: %s, %s: [%s]", sep3, jstr(metrics[s, k]), jnum(med(s, r, metrics[s, k])), jstr(metrics[s, k] "_rounds"), values[s, r, metrics[s, k]] == "" ? "" : gensep(values[s, r, metrics[s, k]])
        sep3 = ", "
      }
      if (kind[s] == "added") printf ", \"added_p50_us\": %s", r == "direct" ? "null" : jnum(score(s, r))
      else printf ", \"ratio_to_direct\": %s", jnum(ratio(med(s, r, metric[s]), med(s, "direct", metric[s])))
      printf "}"
      sep2 = ",\n"
    }
    b = bestPeer(s); fg = score(s, "ferrygate"); q = ratio(fg, bestScore)
    printf "\n      },\n      \"best_peer\": %s,\n      \"ferrygate_to_best_peer\": %s,\n      \"target\": %s,\n      \"met\": %s",
      b == "" ? "null" : jstr(b), jnum(q), target[s] == "" ? "null" : jstr((higher[s] ? ">= " : "<= ") target[s]),
      target[s] == "" || !num(q) ? "null" : (higher[s] ? q >= target[s] : q <= target[s]) ? "true" : "false"
    m = cpuMetric(s)
    if (m != "") {
      b = thriftiestPeer(s, m)
      printf ",\n      \"cpu_metric\": %s,\n      \"thriftiest_peer\": %s,\n      \"ferrygate_cpu_to_thriftiest_peer\": %s",
        jstr(m), b == "" ? "null" : jstr(b), jnum(ratio(med(s, "ferrygate", m), leastCpu))
    }
    printf "\n    }"
    sep = ",\n"
  }
  print "\n  }"
  print "}"
}
function gensep(list) { gsub(/ /, ", ", list); return list }

END { if (format == "json") json(); else markdown() }
