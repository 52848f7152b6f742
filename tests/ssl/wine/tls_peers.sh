#!/usr/bin/env bash
# The Linux peers of the Windows TLS tests, started before them and stopped
# after them (a CTest fixture):
#   tls_peers.sh start DIR     certificates, nginx and a scripted TLS server;
#                              DIR/peers.env then says where everything is
#   tls_peers.sh stop DIR
# Every peer listens on 127.0.0.1 only.
set -euo pipefail
action=$1 dir=$2

stop() {
  for pidfile in "$dir"/nginx.pid "$dir"/script.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
  done
  # nginx removes its pid file on the way out; the scripted server just ends.
  for _ in $(seq 1 50); do
    [ -f "$dir/nginx.pid" ] || break
    sleep 0.1
  done
  rm -f "$dir/script.pid"
}

if [ "$action" = stop ]; then
  stop
  exit 0
fi

stop
rm -rf "$dir"
mkdir -p "$dir/root" "$dir/cas" "$dir/logs"
cd "$dir"

# P-256 server keys, as the Linux suite makes them. "server" names localhost
# only; "address" names 127.0.0.1 only (an address entry, not a DNS one);
# "common" has localhost as its subject's common name and no other name;
# "rogue" is a CA that signed none of them. The CAs sign with RSA: Wine 8
# rejects an ECDSA certificate signature whose r or s has fewer bytes than
# the curve, which made the trust cases fail now and then for no fault of
# the channel.
key="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
ca_key="-newkey rsa:2048 -nodes"
openssl req -x509 $ca_key -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA' 2>/dev/null
openssl req -x509 $ca_key -keyout rogue.key -out rogue.pem -days 2 -subj '/CN=Test CA' 2>/dev/null
for name in server address common; do
  subject=localhost san=subjectAltName=DNS:localhost
  [ $name = address ] && subject=address-only san=subjectAltName=IP:127.0.0.1
  [ $name = common ] && san=
  openssl req $key -keyout $name.key -out $name.csr -subj "/CN=$subject" 2>/dev/null
  echo "$san" >$name.ext
  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem \
    -days 2 -extfile $name.ext 2>/dev/null
done
cp ca.pem "cas/$(openssl x509 -in ca.pem -noout -hash).0"
pin() {
  echo "sha256//$(openssl pkey -in "$1" -pubout -outform der | openssl dgst -sha256 -binary |
    openssl base64 -A)"
}

printf 'hello over TLS\n' >root/small.txt
# Random bytes of a fixed seed, 3 MiB and a bit: many records, several reads.
python3 -c 'import random,sys; r=random.Random(11); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(3*1024*1024+5)))' >root/large.bin

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
# A port found free may be taken by someone else before nginx binds it: then
# again with other ports.
for try in 1 2 3 4 5; do
  named=$(free_port) address=$(free_port) common=$(free_port)
  user=
  [ "$(id -u)" = 0 ] && user="user root;"
  cat >nginx.conf <<EOF
$user
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/logs/error.log notice;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/logs/body;
  proxy_temp_path $dir/logs/proxy;
  fastcgi_temp_path $dir/logs/fastcgi;
  uwsgi_temp_path $dir/logs/uwsgi;
  scgi_temp_path $dir/logs/scgi;
  default_type application/octet-stream;
  keepalive_timeout 60s;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache off;
  ssl_session_tickets off;
  server {
    listen 127.0.0.1:$named ssl;
    root $dir/root;
    ssl_certificate $dir/server.pem;
    ssl_certificate_key $dir/server.key;
  }
  server {
    listen 127.0.0.1:$address ssl;
    root $dir/root;
    ssl_certificate $dir/address.pem;
    ssl_certificate_key $dir/address.key;
  }
  server {
    listen 127.0.0.1:$common ssl;
    root $dir/root;
    ssl_certificate $dir/common.pem;
    ssl_certificate_key $dir/common.key;
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/logs/error.log" 2>/dev/null && break
  [ "$try" -lt 5 ] || { cat "$dir/logs/error.log" >&2; exit 1; }
done

# Answers each request with a body that runs until the close, then either
# says close_notify or just drops the TCP connection; or (deaf) makes the
# handshake and then reads nothing for a while; or (sni) answers with the
# server name the client asked for, "-" for none.
cat >script.py <<'EOF'
import socket, ssl, sys, threading, time
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
answer = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"until close " * 1000
asked = threading.local()

def remember(channel, name, _):
    asked.name = name

context.sni_callback = remember

def serve(listener, mode):
    while True:
        raw, _ = listener.accept()
        try:
            asked.name = None
            channel = context.wrap_socket(raw, server_side=True)
            if mode == "deaf":
                time.sleep(5)
                channel.close()
                continue
            head = b""
            while b"\r\n\r\n" not in head:
                piece = channel.recv(4096)
                if not piece:
                    break
                head += piece
            if mode == "sni":
                name = (asked.name or "-").encode()
                channel.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(name), name))
                channel.close()
                continue
            channel.sendall(answer)
            if mode == "notify":
                channel.unwrap().close()
            else:
                channel.close()  # no close_notify: the TCP connection just ends
        except (OSError, ssl.SSLError):
            raw.close()

listeners = []
for mode in ("notify", "cut", "deaf", "sni"):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listeners.append(listener)
    threading.Thread(target=serve, args=(listener, mode), daemon=True).start()
print(" ".join(str(l.getsockname()[1]) for l in listeners), flush=True)
threading.Event().wait()
EOF
python3 script.py server.pem server.key >script.ports 2>logs/script.err &
echo $! >script.pid
for _ in $(seq 1 100); do
  [ -s script.ports ] && [ -f nginx.pid ] && break
  sleep 0.1
done
read -r notify cut deaf sni <script.ports

# Paths as the Windows programs see them: drive Z: is the Linux root.
win() { printf 'Z:%s' "$1"; }
cat >peers.env <<EOF
NAMED_PORT=$named
ADDRESS_PORT=$address
COMMON_NAME_PORT=$common
DEAF_PORT=$deaf
SERVER_NAME_PORT=$sni
CLOSE_NOTIFY_PORT=$notify
CUT_PORT=$cut
CA_FILE=$(win "$dir/ca.pem")
CA_FOLDER=$(win "$dir/cas")
ROGUE_CA_FILE=$(win "$dir/rogue.pem")
SERVER_PIN=$(pin server.key)
OTHER_PIN=$(pin ca.key)
LARGE_FILE=$(win "$dir/root/large.bin")
EOF
