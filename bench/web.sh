#!/usr/bin/env bash
# Two real web applications on the wire: what a browser downloads from
# quillmar-serve and from nginx (Debian nginx-light) serving the same build,
# in one run on loopback.
#   swagger  swagger-ui-dist 5.36.0, as npm packs it
#   vite     the React single-page application in bench/web-app, built with
#            Vite 5 (hashed names under /assets/, a lazy route, source maps,
#            and a _headers file with the recipe for hashed assets)
# Each build is prepared with quillmar-prepare (timed, against making the
# same twins by hand with brotli and gzip) and served four ways:
#   prepared  a copy of quillmar-serve with the prepared stage linked onto it
#   plain     a copy of quillmar-serve with the build linked as it is
#   nginx     nginx over the stage, gzip on (level 6) for the types
#             quillmar-prepare compresses
#   twins     the same plus gzip_static and brotli_static over the twins
# and the report gives the wire bytes (headers and body as sent) of a first
# load with "gzip, deflate, br" and with "gzip, deflate", and the requests
# and bytes of a repeat visit, each against both nginx configurations.
#
#   bash bench/web.sh [--rounds N] [--cache DIR]
#
# --rounds is the number of timed quillmar-prepare runs per application (5).
# The downloads (the npm package, Vite and React) are kept in DIR
# (default ~/.cache/quillmar-bench-web), never in the source tree. Needs
# node and npm, nginx-light, libnginx-mod-http-brotli-static, brotli, gzip
# and python3, and quillmar-serve, quillmar-prepare and quillmar-link in
# QUILLMAR_BUILD (build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
QUILLMAR_BUILD=${QUILLMAR_BUILD:-build/release}
source scripts/serve-helpers.sh
rounds=5
cache=${XDG_CACHE_HOME:-$HOME/.cache}/quillmar-bench-web
usage="usage: bash bench/web.sh [--rounds N] [--cache DIR]"
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
done
case $rounds in
  '' | *[!0-9]* | 0) echo "$usage" >&2; exit 2 ;;
esac
for tool in quillmar-serve quillmar-prepare quillmar-link; do
  [ -x "$QUILLMAR_BUILD/$tool" ] || {
    echo "no $tool in $QUILLMAR_BUILD: cmake --workflow --preset release" >&2
    exit 1
  }
done

# The Debian packages it needs: installed here as root, named otherwise.
brotli_module=/usr/lib/nginx/modules/ngx_http_brotli_static_module.so
missing=()
installed() { [ "$(dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null)" = "ii " ]; }
for package in nginx-light libnginx-mod-http-brotli-static brotli gzip python3; do
  installed "$package" || missing+=("$package")
done
# node and npm may come from elsewhere than Debian; Vite 5 needs node 18.
command -v npm >/dev/null || missing+=(nodejs npm)
if [ ${#missing[@]} -ne 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bench/web.sh needs packages this machine lacks; as root, run:" >&2
    echo "  apt-get update -q && apt-get install -y -q --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
[ -f "$brotli_module" ] || { echo "no $brotli_module (libnginx-mod-http-brotli-static)" >&2; exit 1; }

work=$(mktemp -d)
chmod 755 "$work"
nginx_pid=
server_pids=()
cleanup() {
  kill_server
  local p
  for p in "${server_pids[@]}"; do
    kill -KILL "$p" 2>/dev/null || true
  done
  [ -z "$nginx_pid" ] || kill -TERM "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The two builds, each in $work/APP/build.
mkdir -p "$cache" "$work/swagger" "$work/vite"
swagger_package=swagger-ui-dist-5.36.0.tgz
if [ ! -f "$cache/$swagger_package" ]; then
  (cd "$cache" && npm pack swagger-ui-dist@5.36.0 --silent >/dev/null)
fi
tar -xzf "$cache/$swagger_package" -C "$work/swagger"
mv "$work/swagger/package" "$work/swagger/build"

# The application's source is copied into the cache, where its node_modules
# stay between runs; what npm installs follows package-lock.json.
app=$cache/web-app
rm -rf "$app/src" "$app/public"
mkdir -p "$app"
for entry in index.html package.json package-lock.json vite.config.js src public; do
  cp -R "bench/web-app/$entry" "$app/"
done
if ! cmp -s bench/web-app/package-lock.json "$app/node_modules/.package-lock.json.used" 2>/dev/null; then
  (cd "$app" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp bench/web-app/package-lock.json "$app/node_modules/.package-lock.json.used"
fi
(cd "$app" && npx --no-install vite build --logLevel warn --outDir "$work/vite/build" --emptyOutDir)
chmod -R a+rX "$work"

echo "timing quillmar-prepare ($rounds rounds)" >&2
# The time quillmar-prepare takes against twins made by hand of the same
# documents (those its table gives a brotli size): brotli -q 11 and gzip -9
# on every core, after copying the build.
apps="swagger vite"
for name in $apps; do
  "$QUILLMAR_BUILD/quillmar-prepare" "$work/$name/build" "$work/$name/stage" >"$work/$name/prepare.txt"
  awk '$1 ~ /^\// && NF >= 5 && $3 != "-" { print substr($1, 2) }' "$work/$name/prepare.txt" \
    >"$work/$name/compressible"
done
by_hand() { # APP
  rm -rf "$work/$1/hand"
  cp -R "$work/$1/build" "$work/$1/hand"
  # shellcheck disable=SC2016 # the file name is the inner shell's $1
  (cd "$work/$1/hand" &&
    tr '\n' '\0' <"$work/$1/compressible" |
    xargs -0 -P "$(nproc)" -n 1 sh -c 'brotli -q 11 -k -f "$1" && gzip -9 -k -f "$1"' sh)
}
elapsed_ms() { # COMMAND...: runs it and prints its wall time in ms
  local start=$EPOCHREALTIME
  "$@" >/dev/null
  local end=$EPOCHREALTIME
  python3 -c "print('%.1f' % ((float('${end/,/.}') - float('${start/,/.}')) * 1000))"
}
: >"$work/times"
for round in $(seq "$rounds"); do
  for name in $apps; do
    # Which one goes first changes from round to round.
    if [ $((round % 2)) -eq 1 ]; then
      echo "$name prepare $(elapsed_ms "$QUILLMAR_BUILD/quillmar-prepare" "$work/$name/build" "$work/$name/stage")" >>"$work/times"
      echo "$name hand $(elapsed_ms by_hand "$name")" >>"$work/times"
    else
      echo "$name hand $(elapsed_ms by_hand "$name")" >>"$work/times"
      echo "$name prepare $(elapsed_ms "$QUILLMAR_BUILD/quillmar-prepare" "$work/$name/build" "$work/$name/stage")" >>"$work/times"
    fi
  done
done
chmod -R a+rX "$work"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
url_port() { local p=${1##*:}; echo "${p%/}"; }

# quillmar-serve, as a site is shipped: the folder linked onto a copy of
# the server, started without a FILE.
: >"$work/peers"
for name in $apps; do
  for kind in prepared plain; do
    folder=$work/$name/stage
    [ "$kind" = prepared ] || folder=$work/$name/build
    cp "$QUILLMAR_BUILD/quillmar-serve" "$work/$name/$kind-server"
    "$QUILLMAR_BUILD/quillmar-link" "$folder" "$work/$name/$kind-server" >/dev/null
    start_listening "$work/$name/$kind.log" "$work/$name/$kind-server" --port 0
    server_pids+=("$server_pid")
    echo "$name $kind $(url_port "$server_url")" >>"$work/peers"
  done
done
server_pid=

# nginx over the same stages. gzip_types names what quillmar-prepare
# compresses: every type of nginx's table (and of the fonts added to it)
# that the library's table calls compressible; nginx compresses text/html
# always and refuses it in the list.
python3 - library/src/media_type.c /etc/nginx/mime.types >"$work/gzip_types" <<'PY'
import re, sys
library = open(sys.argv[1]).read()
listed = re.search(r"COMPRESSIBLE_TYPES\[\] = \{(.*?)\};", library, re.S).group(1)
table = set(re.findall(r'"([^"]+)"', listed))
nginx = set(re.findall(r"^\s*([a-z0-9.+-]+/[a-z0-9.+-]+)\s", open(sys.argv[2]).read(), re.M))
def compressible(t):
    return t.startswith("text/") or t.endswith("+json") or t.endswith("+xml") or t in table
print(" ".join(sorted(t for t in (table | nginx | {"font/ttf", "font/otf"}) if compressible(t) and t != "text/html")))
PY
recipe='location /assets/ { add_header Cache-Control "public, max-age=31536000, immutable"; }'
{
  echo "load_module $brotli_module;"
  echo "worker_processes 1;"
  echo "pid $work/nginx.pid;"
  echo "error_log $work/nginx-error.log;"
  echo "events { worker_connections 256; }"
  echo "http {"
  echo "  include /etc/nginx/mime.types;"
  echo "  types { font/ttf ttf; font/otf otf; }"
  echo "  default_type application/octet-stream;"
  echo "  sendfile on;"
  echo "  tcp_nopush on;"
  echo "  access_log $work/nginx-access.log;"
  echo "  gzip on;"
  echo "  gzip_comp_level 6;"
  echo "  gzip_vary on;"
  echo "  gzip_types $(cat "$work/gzip_types");"
  for name in $apps; do
    rules=
    [ "$name" != vite ] || rules=$recipe
    for kind in nginx twins; do
      port=$(free_port)
      echo "$name $kind $port" >>"$work/peers"
      static=
      [ "$kind" != twins ] || static="gzip_static on; brotli_static on;"
      echo "  server { listen 127.0.0.1:$port; root $work/$name/stage; $static $rules }"
    done
  done
  echo "}"
} >"$work/nginx.conf"
nginx -p "$work" -c "$work/nginx.conf" -g 'daemon off;' 2>"$work/nginx-start.err" &
nginx_pid=$!
sleep 1
kill -0 "$nginx_pid" 2>/dev/null || { echo "nginx did not start: $(cat "$work/nginx-start.err")" >&2; exit 1; }

echo "loading the pages" >&2
# The client: one keep-alive connection per load, as a browser's, counting
# the bytes of every answer as they arrive (chunk framing included), and
# checking that each decodes to the build's own document.
cat >"$work/client.py" <<'PY'
import gzip, html.parser, os, posixpath, re, socket, statistics, subprocess, sys, time

work, rounds = sys.argv[1], int(sys.argv[2])
apps = ["swagger", "vite"]
peers = {}
for line in open(os.path.join(work, "peers")):
    app, kind, port = line.split()
    peers[(app, kind)] = int(port)
KINDS = ["prepared", "plain", "nginx", "twins"]
NAMES = {"prepared": "quillmar-serve, prepared", "plain": "quillmar-serve, plain link",
         "nginx": "nginx, gzip on", "twins": "nginx, gzip_static + brotli_static"}
BR, GZIP = "gzip, deflate, br", "gzip, deflate"


class Page(html.parser.HTMLParser):
    """The documents a page's markup makes a browser fetch: scripts,
    style sheets, module preloads, images, and one icon."""

    def __init__(self):
        super().__init__()
        self.found, self.modules, self.icon = [], [], False

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        rel = (a.get("rel") or "").split()
        if tag == "script" and a.get("src"):
            self.found.append(a["src"])
            if a.get("type") == "module":
                self.modules.append(a["src"])
        elif tag == "img" and a.get("src"):
            self.found.append(a["src"])
        elif tag == "link" and a.get("href"):
            if "stylesheet" in rel:
                self.found.append(a["href"])
            elif "modulepreload" in rel:
                self.found.append(a["href"])
                self.modules.append(a["href"])
            elif "icon" in rel and not self.icon:
                self.icon = True
                self.found.append(a["href"])


def resolve(base, ref):
    ref = ref.split("#")[0].split("?")[0]
    if re.match(r"^[a-z]+:", ref) or ref.startswith("//") or not ref:
        return None
    return posixpath.normpath(ref if ref.startswith("/") else posixpath.join(posixpath.dirname(base), ref))


def first_load(root):
    """/ and what it references; the static imports of its modules and the
    url()s of its style sheets, as long as they are in the build."""
    page = Page()
    page.feed(open(os.path.join(root, "index.html"), encoding="utf-8").read())
    paths = ["/"]
    pending = [(resolve("/index.html", r), r in page.modules) for r in page.found]
    while pending:
        path, module = pending.pop(0)
        if path is None or path in paths or not os.path.isfile(root + path):
            continue
        paths.append(path)
        text = open(root + path, encoding="utf-8", errors="replace").read()
        if module:
            for ref in re.findall(r"""(?:\bimport|\bfrom)\s*["']([^"']+)["']""", text):
                pending.append((resolve(path, ref), True))
        if path.endswith(".css"):
            for ref in re.findall(r"""url\(\s*["']?([^"')]+)""", text):
                pending.append((resolve(path, ref), False))
    return paths


class Connection:
    def __init__(self, port):
        self.port, self.sock, self.buffer = port, None, b""

    def _fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError
        self.buffer += data
        return len(data)

    def _take(self, n):
        while len(self.buffer) < n:
            self._fill()
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def _line(self):
        while b"\r\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line + b"\r\n"

    def get(self, path, extra):
        """(status, headers, body as sent, wire bytes)"""
        if self.sock is None:
            self.sock = socket.create_connection(("127.0.0.1", self.port))
            self.buffer = b""
        request = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUser-Agent: bench-web\r\nAccept: */*\r\n" % (path, self.port)
        request += "".join("%s: %s\r\n" % kv for kv in extra.items()) + "\r\n"
        self.sock.sendall(request.encode())
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            head += self._line()
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                k, v = k.strip().lower(), v.strip()
                # Lines of the same name are one list.
                headers[k] = headers[k] + ", " + v if k in headers else v
        wire, body = len(head), b""
        if status == 304 or status < 200:
            pass
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size_line = self._line()
                wire += len(size_line)
                size = int(size_line.split(b";")[0], 16)
                if size == 0:
                    # Trailer lines, up to the empty one.
                    while True:
                        trailer = self._line()
                        wire += len(trailer)
                        if trailer == b"\r\n":
                            break
                    break
                chunk = self._take(size + 2)
                wire += len(chunk)
                body += chunk[:size]
        elif "content-length" in headers:
            body = self._take(int(headers["content-length"]))
            wire += len(body)
        else:
            while True:
                try:
                    self._fill()
                except EOFError:
                    break
            body, self.buffer = self.buffer, b""
            wire += len(body)
            headers["connection"] = "close"
        if headers.get("connection", "").lower() == "close":
            self.close()
        return status, headers, body, wire

    def close(self):
        if self.sock is not None:
            self.sock.close()
        self.sock = None


def decode(headers, body):
    coding = headers.get("content-encoding", "identity").lower()
    if coding == "gzip":
        return gzip.decompress(body)
    if coding == "br":
        return subprocess.run(["brotli", "-d", "-c"], input=body, capture_output=True, check=True).stdout
    if coding == "identity":
        return body
    raise SystemExit("unexpected Content-Encoding: " + coding)


def load(app, kind, paths, accept, root):
    """A first load on a new connection: [(path, status, headers, wire)]."""
    c = Connection(peers[(app, kind)])
    out = []
    for path in paths:
        status, headers, body, wire = c.get(path, {"Accept-Encoding": accept})
        if status != 200:
            raise SystemExit("%s %s %s: status %d" % (app, NAMES[kind], path, status))
        source = root + ("/index.html" if path == "/" else path)
        if decode(headers, body) != open(source, "rb").read():
            raise SystemExit("%s %s %s (%s): the answer decodes to other bytes than the build's" %
                             (app, NAMES[kind], path, headers.get("content-encoding", "identity")))
        out.append((path, status, headers, wire))
    c.close()
    return out


def fresh(headers):
    """Reused without a request: an explicit lifetime that has not run out
    (immutable only with one). Without Cache-Control a browser guesses a
    lifetime from Last-Modified; this model does not, and asks again."""
    directives = [d.strip().lower() for d in headers.get("cache-control", "").split(",")]
    if "no-cache" in directives or "no-store" in directives:
        return False
    for d in directives:
        if d.startswith("max-age="):
            try:
                return int(d[8:]) > 0
            except ValueError:
                return False
    return False


def repeat(app, kind, first):
    c = Connection(peers[(app, kind)])
    requests = wire = 0
    statuses = {}
    for path, _, headers, _ in first:
        if fresh(headers):
            continue
        conditions = {"Accept-Encoding": BR}
        if "etag" in headers:
            conditions["If-None-Match"] = headers["etag"]
        if "last-modified" in headers:
            conditions["If-Modified-Since"] = headers["last-modified"]
        status, _, _, bytes_ = c.get(path, conditions)
        requests += 1
        wire += bytes_
        statuses[status] = statuses.get(status, 0) + 1
    c.close()
    return requests, wire, statuses


results = {}
listed = {}
for app in apps:
    root = os.path.join(work, app, "build")
    paths = listed[app] = first_load(root)
    for kind in KINDS:
        # Load until the bytes have not changed for 5 s (at most a minute):
        # an archive without twins may go out compressed only once the
        # server has compressed its documents, one after the other.
        previous, since, give_up = None, time.monotonic(), time.monotonic() + 60
        while time.monotonic() < give_up:
            sizes = [w for accept in (BR, GZIP) for _, _, _, w in load(app, kind, paths, accept, root)]
            if sizes != previous:
                previous, since = sizes, time.monotonic()
            elif time.monotonic() - since >= 5:
                break
            time.sleep(0.5)
        with_br = load(app, kind, paths, BR, root)
        with_gzip = load(app, kind, paths, GZIP, root)
        results[(app, kind)] = {
            "br": sum(w for *_, w in with_br), "gzip": sum(w for *_, w in with_gzip),
            "repeat": repeat(app, kind, with_br),
            "codings": [h.get("content-encoding", "-") for _, _, h, _ in with_br],
        }

times = {}
for line in open(os.path.join(work, "times")):
    app, who, ms = line.split()
    times.setdefault((app, who), []).append(float(ms))


def ratio(a, b):
    return "%.2f" % (a / b) if b else "-"


for app in apps:
    title = {"swagger": "swagger-ui-dist 5.36.0", "vite": "the Vite application"}[app]
    print("%s: a first load is %d documents: %s" % (title, len(listed[app]), " ".join(listed[app])))
    print()
    print("| server | bytes, %s | / nginx | / nginx twins | bytes, %s | / nginx | / nginx twins |" % (BR, GZIP))
    print("|---|---|---|---|---|---|---|")
    n, t = results[(app, "nginx")], results[(app, "twins")]
    for kind in KINDS:
        r = results[(app, kind)]
        print("| %s | %d | %s | %s | %d | %s | %s |" % (
            NAMES[kind], r["br"], ratio(r["br"], n["br"]), ratio(r["br"], t["br"]),
            r["gzip"], ratio(r["gzip"], n["gzip"]), ratio(r["gzip"], t["gzip"])))
    print()
    print("Repeat visit (%s): the answers of the first load not fresh by max-age asked again with "
          "If-None-Match / If-Modified-Since:" % BR)
    print()
    print("| server | requests | bytes | requests / nginx | bytes / nginx | answers |")
    print("|---|---|---|---|---|---|")
    for kind in KINDS:
        requests, wire, statuses = results[(app, kind)]["repeat"]
        print("| %s | %d | %d | %s | %s | %s |" % (
            NAMES[kind], requests, wire, ratio(requests, n["repeat"][0]), ratio(wire, n["repeat"][1]),
            ", ".join("%d x %d" % (count, status) for status, count in sorted(statuses.items())) or "-"))
    print()
    for kind in KINDS:
        print("- %s, Content-Encoding with br: %s" % (NAMES[kind], " ".join(results[(app, kind)]["codings"])))
    print()

print("The time quillmar-prepare takes against the same twins made by hand (copy of the build, brotli -q 11 "
      "and gzip -9 on every core), %d alternated runs: medians, and the median of the per-run ratios "
      "with their range:" % rounds)
print()
print("| application | quillmar-prepare | by hand | ratio |")
print("|---|---|---|---|")
for app in apps:
    ours, hand = times[(app, "prepare")], times[(app, "hand")]
    r = [a / b for a, b in zip(ours, hand)]
    print("| %s | %.0f ms | %.0f ms | %.2f (%.2f-%.2f) |" % (
        app, statistics.median(ours), statistics.median(hand), statistics.median(r), min(r), max(r)))
PY

echo "quillmar-prepare's totals:"
for name in $apps; do
  sed -n 's/^a browser downloads/- '"$name"': a browser downloads/p' "$work/$name/prepare.txt"
done
echo
python3 "$work/client.py" "$work" "$rounds"
echo
echo "- $(nginx -v 2>&1), node $(node --version), $(uname -sr), $(nproc) cores"
echo "- nginx's gzip_types: $(cat "$work/gzip_types")"
