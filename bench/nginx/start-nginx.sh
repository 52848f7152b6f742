# shellcheck shell=bash
# Starts nginx on 127.0.0.1 with a config of its own for the benchmarks.
# Source it, then:
#   nginx_start ROOT   serve the files under ROOT; sets NGINX_PORT, NGINX_PID, NGINX_DIR
#   nginx_stop         stop it and remove its scratch folder (safe to call twice;
#                      put it in an EXIT trap so a failed bench leaves nothing behind)
# Locations on top of ROOT (the same as the test fixture's):
#   /X             static file, keep-alive, sendfile
#   /chunked/X     the same file with "Transfer-Encoding: chunked" (32 KiB chunks)
#   /close/X       the same file with "Connection: close"
#   /moved/X       301 to /X
# NGINX_WORKERS (default 1) sets worker_processes. With NGINX_TLS_CERT and
# NGINX_TLS_KEY (PEM files) the port speaks HTTPS only, a full handshake for
# every connection (no session cache, no tickets). Nothing under /etc/nginx is
# read and no system service is involved. Safe under `set -euo pipefail`.

# shellcheck disable=SC2034 # NGINX_PORT is for the scripts that source this file.
NGINX_PORT=
NGINX_PID=
NGINX_DIR=
_NGINX_JOB=

# True while the nginx master has not exited. On SIGTERM the master waits for its
# workers, so once it is gone (or a zombie) only stragglers can be left. Builtins
# only: a fork costs milliseconds here.
_nginx_alive() {
  local line rest state
  read -r line 2>/dev/null <"/proc/$NGINX_PID/stat" || return 1
  rest=${line##*) }
  state=${rest%% *}
  [ "$state" != Z ]
}

# A port nobody listens on now, below the range the kernel hands to outgoing
# connections (32768 and up), so a client of the benchmark never holds it.
_nginx_pick_port() {
  local port hex
  while :; do
    port=$((10000 + (RANDOM * 32768 + RANDOM) % 22000))
    printf -v hex '%04X' "$port"
    if ! grep -q "^ *[0-9]*: [0-9A-F]*:$hex [0-9A-F]*:[0-9A-F]* 0A " /proc/net/tcp; then
      echo "$port"
      return 0
    fi
  done
}

_nginx_tls_config() {
  [ -n "${NGINX_TLS_CERT:-}" ] || return 0
  cat <<EOF
    ssl_certificate "$NGINX_TLS_CERT";
    ssl_certificate_key "$NGINX_TLS_KEY";
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache off;
    ssl_session_tickets off;
EOF
}

_nginx_write_config() {
  local root=$1 port=$2 dir=$3
  {
    # Workers running as root can read any bench root, whatever its mode.
    if [ "$EUID" -eq 0 ]; then echo "user root;"; fi
    cat <<EOF
worker_processes ${NGINX_WORKERS:-1};
pid "$dir/nginx.pid";
error_log stderr notice;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path "$dir/body";
  proxy_temp_path "$dir/proxy";
  fastcgi_temp_path "$dir/fastcgi";
  uwsgi_temp_path "$dir/uwsgi";
  scgi_temp_path "$dir/scgi";
  types {
    text/html html htm;
    text/plain txt;
    image/jpeg jpg jpeg;
  }
  default_type application/octet-stream;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 60s;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port${NGINX_TLS_CERT:+ ssl};
    server_name bench;
$(_nginx_tls_config)
    root "$root";
    location / { }
    location /moved/ { rewrite ^/moved(/.*)\$ \$1 permanent; }
    # The addition filter drops Content-Length without touching the bytes, so the
    # answer goes out chunked; without sendfile the chunks are the 32 KiB buffers.
    location /chunked/ {
      alias "$root/";
      sendfile off;
      addition_types *;
      add_after_body /.bench-empty;
    }
    location = /.bench-empty { internal; alias "$dir/empty"; }
    location /close/ {
      alias "$root/";
      keepalive_timeout 0;
    }
  }
}
EOF
  } >"$dir/nginx.conf"
  : >"$dir/empty"
}

nginx_start() {
  local root=${1:?usage: nginx_start ROOT}
  local nginx attempt port i pid=
  if [ -n "$NGINX_PID" ]; then
    echo "nginx_start: nginx already running (pid $NGINX_PID)" >&2
    return 1
  fi
  nginx=$(PATH="$PATH:/usr/sbin:/sbin" command -v nginx) || {
    echo "nginx_start: nginx is not installed (scripts/install-deps.sh installs it)" >&2
    return 1
  }
  root=$(cd "$root" && pwd) || return 1
  for attempt in 1 2 3 4 5; do
    NGINX_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bench-nginx.XXXXXX")
    port=$(_nginx_pick_port)
    _nginx_write_config "$root" "$port" "$NGINX_DIR"
    # setsid puts nginx in a group of its own, so nginx_stop reaches the workers too;
    # -w keeps the job alive as long as nginx even where setsid has to fork.
    setsid -w "$nginx" -p "$NGINX_DIR/" -c "$NGINX_DIR/nginx.conf" -g 'daemon off;' \
      </dev/null >"$NGINX_DIR/nginx.log" 2>&1 &
    _NGINX_JOB=$!
    # nginx writes its pid file only once its port is bound: then the port is ours.
    pid=
    for ((i = 0; i < 500; i++)); do
      read -r pid 2>/dev/null <"$NGINX_DIR/nginx.pid" || pid=
      if [ -n "$pid" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        NGINX_PORT=$port
        NGINX_PID=$pid
        return 0
      fi
      if ! kill -0 "$_NGINX_JOB" 2>/dev/null; then
        break
      fi
      sleep 0.01
    done
    echo "nginx_start: attempt $attempt on port $port failed:" >&2
    cat "$NGINX_DIR/nginx.log" >&2
    kill -KILL "$_NGINX_JOB" 2>/dev/null || true
    if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
    wait "$_NGINX_JOB" 2>/dev/null || true
    rm -rf "$NGINX_DIR"
    NGINX_DIR=
    _NGINX_JOB=
  done
  return 1
}

nginx_stop() {
  local i
  if [ -n "$NGINX_PID" ]; then
    kill -TERM -- "-$NGINX_PID" 2>/dev/null || true
    for ((i = 0; i < 200; i++)); do
      _nginx_alive || break
      sleep 0.01
    done
    kill -KILL -- "-$NGINX_PID" 2>/dev/null || true
  fi
  if [ -n "$_NGINX_JOB" ]; then
    wait "$_NGINX_JOB" 2>/dev/null || true
  fi
  if [ -n "$NGINX_DIR" ]; then
    rm -rf "$NGINX_DIR"
  fi
  NGINX_PORT=
  NGINX_PID=
  NGINX_DIR=
  _NGINX_JOB=
}
