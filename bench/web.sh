#!/usr/bin/env bash
# Requests per second and latency of the agent's local web server against nginx serving the same bytes from
# memory, over HTTP/2 (prior knowledge) and HTTP/1.1, and the agent's memory with 200 open keep-alive connections.
# Everything runs in a network namespace of its own with only loopback up: the offline agent never reaches out,
# and the load stays on this machine.
# Usage: bench/web.sh [AGENT] [SECONDS_PER_RUN] [ROUNDS]
# Needs root (namespaces), h2load (nghttp2-client), nginx, curl and python3.
set -euo pipefail
repo="$(cd "$(dirname "$0")/.." && pwd)"
agent="$(realpath "${1:-$repo/build/release/agent}")"
seconds="${2:-5}"
rounds="${3:-3}"

if [[ ${VELKORA_WEB_BENCH_INSIDE:-} != 1 ]]; then
  exec env VELKORA_WEB_BENCH_INSIDE=1 unshare --mount --net "$0" "$agent" "$seconds" "$rounds"
fi
ip link set lo up

agent_port=18523
nginx_h2_port=18524  # nginx speaks clear-text HTTP/2 only on a port of its own
nginx_h1_port=18525
clients=64
streams=10  # concurrent streams per HTTP/2 connection; HTTP/1.1 runs one request at a time per connection
threads=4
idle_connections=200

work="$(mktemp -d)"
chmod 755 "$work"  # nginx's workers read the served files as an unprivileged user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The agent, offline, in a working directory of its own.
mkdir -p "$work/agent/config"
printf 'agent_id: bench\nagent_secret: bench\nhttp_port: %s\n' "$agent_port" >"$work/agent/config/default.yml"
(cd "$work/agent" && exec "$agent" start >"$work/agent.log" 2>&1) &
agent_pid=$!
pids+=("$agent_pid")
for _ in $(seq 600); do
  curl -sf -o /dev/null "http://127.0.0.1:$agent_port/state" && break
  kill -0 "$agent_pid" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$work/agent.log" >&2; exit 1; }
  sleep 0.1
done
curl -sf -o /dev/null "http://127.0.0.1:$agent_port/state" ||
  { echo "the agent's web server never answered" >&2; exit 1; }

# The same bytes for nginx: "/state" as the agent answers it, and the script bundle named in the page.
root="$work/www"
mkdir -p "$root/assets"
curl -sf "http://127.0.0.1:$agent_port/" -o "$root/index.html"
bundle="$(grep -o '/\?assets/index-[0-9a-f]*\.js' "$root/index.html" | head -1)"
bundle="/${bundle#/}"
[[ $bundle == /assets/index-*.js ]] || { echo "no script bundle named in the page" >&2; exit 1; }
curl -sf "http://127.0.0.1:$agent_port/state" -o "$root/state"
curl -sf "http://127.0.0.1:$agent_port$bundle" -o "$root$bundle"
chmod -R a+rX "$root"

cat >"$work/nginx.conf" <<EOF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/nginx-error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  open_file_cache max=100 inactive=600s;
  open_file_cache_valid 600s;
  types { application/javascript js; }
  default_type "";
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  server {
    listen 127.0.0.1:$nginx_h2_port http2;
    listen 127.0.0.1:$nginx_h1_port;
    root $root;
  }
}
EOF
nginx -c "$work/nginx.conf" -e "$work/nginx-error.log" &
pids+=($!)
for _ in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$nginx_h1_port/state" && break
  sleep 0.1
done
for url in "http://127.0.0.1:$nginx_h1_port" "http://127.0.0.1:$agent_port"; do
  for path in /state "$bundle"; do
    cmp -s "$root$path" <(curl -sf "$url$path") || { echo "$url$path differs from the agent's bytes" >&2; exit 1; }
  done
done

echo "agent:   $agent ($(stat -c %s "$agent") bytes)"
echo "machine: $(nproc) CPUs, $(uname -m), $(uname -r)"
echo "load:    h2load, $clients connections, $threads threads, ${seconds} s per run after 1 s warm-up; HTTP/2 with" \
  "$streams streams per connection; $rounds rounds, servers alternating"
echo "bundle:  $bundle ($(stat -c %s "$root$bundle") bytes); /state: $(cat "$root/state")"

rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$agent_pid/status"; }
# Memory with many idle keep-alive connections, each having made one request.
cat >"$work/hold.py" <<'PY'
import socket, sys
port, count, protocol = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
# HTTP/2: the client preface, an empty SETTINGS frame and a HEADERS frame for GET /state (HPACK: :method GET and
# :scheme http from the static table, :path "/state" and :authority "a" as literals with indexed names).
h2 = (b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\x00\x00\x00\x04\x00\x00\x00\x00\x00")
block = b"\x82\x86\x04\x06/state\x01\x01a"
h2 += len(block).to_bytes(3, "big") + b"\x01\x05\x00\x00\x00\x01" + block
h1 = b"GET /state HTTP/1.1\r\nHost: a\r\n\r\n"
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(h2 if protocol == "h2" else h1)
    s.settimeout(10)
    if not s.recv(65536):
        sys.exit("connection closed")
    held.append(s)
print("ready", flush=True)
sys.stdin.readline()
PY
hold_connections() {
  local protocol ready
  for protocol in h1 h2; do
    coproc holder { python3 "$work/hold.py" "$agent_port" "$idle_connections" "$protocol"; }
    read -r ready <&"${holder[0]}"
    [[ $ready == ready ]] || { echo "could not open $idle_connections connections" >&2; exit 1; }
    sleep 1  # let the server settle its buffers
    printf 'agent RSS, %s open %s connections: %s KiB (peak %s KiB)\n' "$idle_connections" "$protocol" "$(rss)" \
      "$(awk '/^VmHWM:/ { print $2 }' "/proc/$agent_pid/status")"
    echo >&"${holder[1]}"
    # shellcheck disable=SC2154  # set by coproc
    wait "$holder_PID" 2>/dev/null || true
  done
}
echo "agent RSS, started and idle: $(rss) KiB ($(awk '/^Threads:/ { print $2 }' "/proc/$agent_pid/status") threads)"
hold_connections
echo

# One h2load run: "requests/s mean-latency-ms max-latency-ms failed".
run() {
  local out
  out="$(h2load "$@" -c "$clients" -t "$threads" -D "$seconds" --warm-up-time=1 2>&1)" || true
  awk '
    /^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { rps = $(i - 1) } }
    /^requests:/ { failed = $10 + $12 }
    /^time for request:/ { mean = $6; max = $5 }
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; return t * 1000 }
    END { printf "%s %.3f %.3f %d\n", rps, ms(mean), ms(max), failed }' <<<"$out"
}

declare -A results
for round in $(seq "$rounds"); do
  for protocol in h2 h1; do
    for path in /state "$bundle"; do
      if [[ $protocol == h2 ]]; then
        agent_args=(-m "$streams" "http://127.0.0.1:$agent_port$path")
        nginx_args=(-m "$streams" "http://127.0.0.1:$nginx_h2_port$path")
      else
        agent_args=(--h1 -m 1 "http://127.0.0.1:$agent_port$path")
        nginx_args=(--h1 -m 1 "http://127.0.0.1:$nginx_h1_port$path")
      fi
      # Alternate which server goes first, so a drift of the machine's speed falls on both.
      if ((round % 2)); then order=(agent nginx); else order=(nginx agent); fi
      for server in "${order[@]}"; do
        if [[ $server == agent ]]; then r="$(run "${agent_args[@]}")"; else r="$(run "${nginx_args[@]}")"; fi
        results["$server $protocol $path"]+="$r;"
        echo "round $round  $protocol  $(printf '%-5s' "$server")  $path  req/s, mean ms, max ms, failed: $r"
      done
    done
  done
done

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
column_of() { tr ';' '\n' <<<"${results[$1]}" | awk -v c="$2" 'NF { print $c }'; }
echo
printf '%-6s %-30s %12s %12s %10s %12s %10s\n' protocol path "agent req/s" "nginx req/s" ratio "agent mean" "nginx mean"
for protocol in h2 h1; do
  for path in /state "$bundle"; do
    a="$(column_of "agent $protocol $path" 1 | median)"
    n="$(column_of "nginx $protocol $path" 1 | median)"
    am="$(column_of "agent $protocol $path" 2 | median)"
    nm="$(column_of "nginx $protocol $path" 2 | median)"
    printf '%-8s %-30s %12.0f %12.0f %10.2f %9.3f ms %7.3f ms\n' "$protocol" "$path" "$a" "$n" \
      "$(awk -v a="$a" -v n="$n" 'BEGIN { print a / n }')" "$am" "$nm"
  done
done

echo
echo "agent RSS after the load: $(rss) KiB"
hold_connections
