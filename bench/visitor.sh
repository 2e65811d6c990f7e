#!/usr/bin/env bash
# Load on the visitors' read routes: a throw-away database with 200 published exhibitions of
# 30 exhibits each, one venue on a free loopback port, then wrk against
#   /exhibitions, /exhibitions/more?page=2, /exhibition/detail?id=N&ignore_visit=1
# Everything it makes (database, working directory, venue process) is removed at the end.
#
#   bench/visitor.sh                       build/venue, 2 threads, 32 connections, 10 s per route
#   VENUE_BINARY=... THREADS=4 CONNECTIONS=64 DURATION=20s bench/visitor.sh
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BINARY="${VENUE_BINARY:-$ROOT/build/venue}"
THREADS="${THREADS:-2}"
CONNECTIONS="${CONNECTIONS:-32}"
DURATION="${DURATION:-10s}"
EXHIBITIONS="${EXHIBITIONS:-200}"
EXHIBITS_EACH="${EXHIBITS_EACH:-30}"
PY=/usr/bin/python3

[ -x "$BINARY" ] || { echo "no venue binary at $BINARY (build it, or set VENUE_BINARY)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

"$ROOT/scripts/services" start >/dev/null
STATE_DIR="${STATE_DIR:-$ROOT/.state}"
set -a
# shellcheck disable=SC1091
source "$STATE_DIR/services.env"
set +a

DB="venue_bench_$$"
WORK="$(mktemp -d /tmp/venue-bench.XXXXXX)"
VENUE_PID=""

sql() {  # statements on stdin
  MYSQL_PWD="$VENUE_MYSQL_PASSWORD" mariadb --no-defaults --batch --skip-column-names \
    -h "$VENUE_MYSQL_HOST" -P "$VENUE_MYSQL_PORT" -u "$VENUE_MYSQL_USER" "$@"
}

cleanup() {
  if [ -n "$VENUE_PID" ]; then kill "$VENUE_PID" 2>/dev/null || true; wait "$VENUE_PID" 2>/dev/null || true; fi
  echo "DROP DATABASE IF EXISTS \`$DB\`" | sql || true
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "CREATE DATABASE \`$DB\` CHARACTER SET utf8mb4" | sql

PORT="$("$PY" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')"
cp -r "$ROOT/view" "$ROOT/resources" "$WORK/"
mkdir -p "$WORK/config"
PORT="$PORT" DB="$DB" WORK="$WORK" "$PY" - <<'PY'
import json, os, pathlib
env = os.environ
work = pathlib.Path(env["WORK"])
config = {
    "app": {"appname": "venue", "issuer": "venue-bench", "httpport": env["PORT"], "net": "http", "mode": "bench"},
    "mysql": {"dbuser": env["VENUE_MYSQL_USER"], "dbpwd": env["VENUE_MYSQL_PASSWORD"], "dbname": env["DB"],
              "dbhost": "%s:%s" % (env["VENUE_MYSQL_HOST"], env["VENUE_MYSQL_PORT"]), "maxidle": 16, "maxconn": 16},
    "redis": {"max_idle": 2, "max_active": 4, "idle_timeout": 60000,
              "address": "%s:%s" % (env["VENUE_REDIS_HOST"], env["VENUE_REDIS_PORT"]), "password": "",
              "dial_read_timeout": 2000, "dial_write_timeout": 2000, "dial_connect_timeout": 2000, "database": 0},
    "certificate": {"server_crt": "", "server_private_key": "", "jwt_private_key": "./config/none.pem"},
    "log": {"level": "error"},
    "role": {"administrators": []},
    "smtp": {"fromemail": "venue@venue.local", "host": env["VENUE_SMTP_HOST"], "port": int(env["VENUE_SMTP_PORT"]),
             "username": "", "password": ""},
    "aliyun_oss": {"region_id": "cn-hangzhou", "endpoint": "oss-cn-hangzhou.aliyuncs.com", "access_key_id": "bench",
                   "access_key_secret": "bench", "bucket": "bench", "arn": "acs:ram::1:role/bench"},
    "others": {"manage_login_url": "http://127.0.0.1:%s/user/login" % env["PORT"]},
}
exhibition = {"styles": {"1": [{"index": 1, "number_of_position": 10}, {"index": 2, "number_of_position": 10},
                               {"index": 3, "number_of_position": 10}]},
              "preview_page_size": 8, "page_size": 12}
(work / "config" / "config.json").write_text(json.dumps(config))
(work / "config" / "exhibition_config.json").write_text(json.dumps(exhibition))
PY

(cd "$WORK" && exec "$BINARY" >"$WORK/stdout.txt" 2>"$WORK/stderr.txt") &
VENUE_PID=$!
for _ in $(seq 1 300); do
  if "$PY" -c "import socket; socket.create_connection(('127.0.0.1', $PORT), 0.2)" 2>/dev/null; then break; fi
  kill -0 "$VENUE_PID" 2>/dev/null || { echo "venue exited:" >&2; cat "$WORK/stderr.txt" >&2; exit 1; }
  sleep 0.1
done

# Running, ended and upcoming exhibitions of four classifications; exhibits spread over three rooms.
sql "$DB" <<SQL
INSERT INTO exhibitions (created_at, updated_at, style, title, subtitle, start_time, end_time, cover, fine_work,
  master, classification, published, opening_ceremony_used, exhibition_hall_used, studio_used, likes, flowers,
  applauses, user_id)
SELECT NOW(3), NOW(3), 1, CONCAT('展览 ', seq), CONCAT('副标题 ', seq),
  NOW(3) - INTERVAL (CAST(seq AS SIGNED) - $EXHIBITIONS DIV 4) DAY, NOW(3) - INTERVAL (CAST(seq AS SIGNED) - $EXHIBITIONS DIV 4 - 30) DAY,
  CONCAT('https://bench.oss-cn-hangzhou.aliyuncs.com/cover/', seq, '.jpg'), seq % 3 = 0, seq % 5 = 0, 1 + seq % 4,
  1, 1, 1, 1, seq, seq * 2, seq * 3, 1
FROM seq_1_to_$EXHIBITIONS;
INSERT INTO exhibits (created_at, updated_at, number, width, height, offset_x, offset_y, url, title, audio,
  introduction, details, author_introduction, stay_time, likes, flowers, applauses, room_index, exhibition_id)
SELECT NOW(3), NOW(3), s.seq, 1.5, 0.75, 0, 0.1, CONCAT('https://bench.oss-cn-hangzhou.aliyuncs.com/x/', e.id, '/', s.seq, '.jpg'),
  CONCAT('展品 ', s.seq), '', REPEAT('介绍', 50), '[]', '', 3, 0, 0, 0, 1 + s.seq % 3, e.id
FROM exhibitions e JOIN seq_1_to_$EXHIBITS_EACH s;
SQL
DETAIL_ID="$(echo "SELECT MIN(id) + $EXHIBITIONS DIV 2 FROM exhibitions" | sql "$DB")"

echo "venue: $BINARY on 127.0.0.1:$PORT, $(nproc) cores; $EXHIBITIONS exhibitions x $EXHIBITS_EACH exhibits;" \
     "wrk -t$THREADS -c$CONNECTIONS -d$DURATION"
printf '%-48s %12s %10s %10s %10s %10s %8s\n' route "requests/s" "avg" "p50" "p90" "p99" errors
for path in "/exhibitions" "/exhibitions/more?page=2" "/exhibition/detail?id=$DETAIL_ID&ignore_visit=1"; do
  url="http://127.0.0.1:$PORT$path"
  if ! answer="$(curl -fsS --max-time 10 "$url" 2>&1)"; then
    echo "$path: $answer" >&2; tail -5 "$WORK/logs/"*.log >&2 || true; exit 1
  fi
  out="$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --timeout 5s --latency "$url")"
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  avg="$(awk '$1 == "Latency" && NF >= 4 {print $2; exit}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p90="$(awk '$1 == "90%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  errors="$(awk '/Non-2xx|Socket errors/ {printf "%s ", $0}' <<<"$out")"
  printf '%-48s %12s %10s %10s %10s %10s %8s\n' "$path" "$rps" "$avg" "$p50" "$p90" "$p99" "${errors:-0}"
done
