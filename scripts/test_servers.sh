#!/usr/bin/env bash
# Starts or stops the PostgreSQL and Redis servers the tests run against, on loopback ports
# picked at start. `start` writes the connection settings to $ZV_SERVERS_ENV (a file to source).
# PostgreSQL refuses to run as root, so it runs as the `postgres` user.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
state=${ZV_SERVERS_ENV:-$root/build/test-servers.env}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

pg_bin() {
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  [ -n "$dir" ] || { echo "test_servers: PostgreSQL is not installed" >&2; exit 1; }
  echo "$dir"
}

as_postgres() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start() {
  stop_quietly
  mkdir -p "$(dirname "$state")"
  local work pg_port redis_port bin
  work=$(mktemp -d /tmp/zorvex-test-servers.XXXXXX)
  chmod 755 "$work"
  pg_port=$(free_port)
  redis_port=$(free_port)
  bin=$(pg_bin)

  mkdir -p "$work/pg"
  [ "$(id -u)" = 0 ] && chown postgres:postgres "$work/pg"
  as_postgres "$bin/initdb" -D "$work/pg/data" -U postgres -A trust --no-sync >"$work/pg-init.log" 2>&1 ||
    { cat "$work/pg-init.log" >&2; exit 1; }
  as_postgres "$bin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg -c fsync=off" start >/dev/null ||
    { cat "$work/pg/server.log" >&2; exit 1; }
  as_postgres "$bin/createdb" -h 127.0.0.1 -p "$pg_port" -U postgres zorvex_test

  redis-server --bind 127.0.0.1 --port "$redis_port" --daemonize yes --save '' --appendonly no \
    --dir "$work" --pidfile "$work/redis.pid" --logfile "$work/redis.log"
  for _ in $(seq 50); do
    redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  redis-cli -h 127.0.0.1 -p "$redis_port" ping >/dev/null

  cat >"$state" <<ENV
export ZV_TEST_SERVERS_DIR=$work
export ZV_TEST_PG_BIN=$bin
export ZV_TEST_POSTGRES="host=127.0.0.1 port=$pg_port user=postgres dbname=zorvex_test"
export ZV_TEST_REDIS_HOST=127.0.0.1
export ZV_TEST_REDIS_PORT=$redis_port
ENV
  echo "test servers: PostgreSQL on 127.0.0.1:$pg_port, Redis on 127.0.0.1:$redis_port"
}

stop_quietly() {
  [ -f "$state" ] || return 0
  # shellcheck disable=SC1090
  source "$state"
  if [ -n "${ZV_TEST_SERVERS_DIR:-}" ] && [ -d "$ZV_TEST_SERVERS_DIR" ]; then
    as_postgres "$ZV_TEST_PG_BIN/pg_ctl" -D "$ZV_TEST_SERVERS_DIR/pg/data" -m immediate stop \
      >/dev/null 2>&1 || true
    redis-cli -h "$ZV_TEST_REDIS_HOST" -p "$ZV_TEST_REDIS_PORT" shutdown nosave >/dev/null 2>&1 || true
    rm -rf "$ZV_TEST_SERVERS_DIR"
  fi
  rm -f "$state"
}

case "${1:-}" in
  start) start ;;
  stop) stop_quietly ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
