#!/usr/bin/env bash
# Throwaway PostgreSQL server for the JDBC tests, on 127.0.0.1 only.
#
#   bash scripts/pg_test_server.sh install        install Debian's server and JDBC driver if missing
#   bash scripts/pg_test_server.sh start [DIR]    initialise a cluster in DIR (default: a new temp
#                                                 folder), start it on a free port, create a user and
#                                                 a database; print the settings as `export` lines
#                                                 and write them to DIR/env.sh
#   bash scripts/pg_test_server.sh stop DIR       stop the server and remove DIR
#
# `start` installs the packages first unless KV_PG_NO_INSTALL=1. The password is
# made at random for each cluster; DIR/env.sh is readable by its owner only.
set -euo pipefail

jar_default=/usr/share/java/postgresql.jar

pg_bindir() {
  local d
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    if [ -x "$d/initdb" ] && [ -x "$d/pg_ctl" ]; then
      echo "$d"
      return 0
    fi
  done
  return 1
}

install_packages() {
  if pg_bindir >/dev/null && [ -f "$jar_default" ]; then
    return 0
  fi
  if [ "$(id -u)" != 0 ]; then
    echo "pg_test_server: PostgreSQL or its JDBC driver is missing and installing needs root" >&2
    return 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -q postgresql libpostgresql-jdbc-java >/dev/null 2>&1 || {
    apt-get update -q >/dev/null
    apt-get install -y -q postgresql libpostgresql-jdbc-java >/dev/null
  }
  pg_bindir >/dev/null && [ -f "$jar_default" ]
}

# Runs a command as the cluster's owner (initdb and the server refuse root).
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

port_free() {
  ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

start_server() {
  local dir=${1:-}
  if [ "${KV_PG_NO_INSTALL:-0}" != 1 ]; then
    install_packages
  fi
  local bindir
  bindir=$(pg_bindir) || { echo "pg_test_server: no PostgreSQL server binaries found" >&2; return 1; }
  if [ "$(id -u)" = 0 ] && ! id postgres >/dev/null 2>&1; then
    echo "pg_test_server: running as root needs the 'postgres' system user" >&2
    return 1
  fi
  if [ -z "$dir" ]; then
    dir=$(mktemp -d /tmp/kv-pg-test.XXXXXX)
  fi
  mkdir -p "$dir"
  local data="$dir/data"
  if [ -e "$data" ]; then
    echo "pg_test_server: $data already exists" >&2
    return 1
  fi
  [ "$(id -u)" = 0 ] && chown postgres: "$dir"
  chmod 700 "$dir"

  local user=kv_test db=kv_test password
  password=$(openssl rand -hex 16)

  # superuser: trust over the private socket only; TCP needs a password
  as_owner "$bindir/initdb" -D "$data" -U kv_admin --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1 \
    || as_owner "$bindir/initdb" -D "$data" -U kv_admin --auth-local=trust --auth-host=scram-sha-256 \
      -E UTF8 --locale=C >"$dir/initdb.log" 2>&1 \
    || { echo "pg_test_server: initdb failed, see $dir/initdb.log" >&2; return 1; }

  local port started=0 tries=0
  port=$(( 20000 + RANDOM % 20000 ))
  while [ $tries -lt 20 ]; do
    tries=$((tries + 1))
    if port_free "$port" && as_owner "$bindir/pg_ctl" -D "$data" -w -t 30 -l "$dir/server.log" \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir" start >/dev/null 2>&1; then
      started=1
      break
    fi
    port=$(( 20000 + RANDOM % 20000 ))
  done
  if [ $started != 1 ]; then
    echo "pg_test_server: the server did not start, see $dir/server.log" >&2
    return 1
  fi

  # the password goes through standard input, not the command line; a server
  # whose user and database could not be made is stopped again
  if ! as_owner "$bindir/psql" -h "$dir" -p "$port" -U kv_admin -d postgres -q -v ON_ERROR_STOP=1 \
      >/dev/null <<SQL
CREATE ROLE $user LOGIN PASSWORD '$password';
CREATE DATABASE $db OWNER $user;
SQL
  then
    stop_server "$dir"
    echo "pg_test_server: making the user and the database failed; the server is stopped" >&2
    return 1
  fi

  local url="jdbc:postgresql://127.0.0.1:$port/"
  local env="$dir/env.sh"
  (umask 077; cat > "$env" <<EOF
export KV_PG_DIR='$dir'
export KV_PG_URL='$url'
export KV_PG_DATABASE='$db'
export KV_PG_USER='$user'
export KV_PG_PASSWORD='$password'
export KV_PG_JDBC_JAR='$jar_default'
EOF
  )
  cat "$env"
}

stop_server() {
  local dir=${1:?usage: pg_test_server.sh stop DIR}
  local bindir
  if bindir=$(pg_bindir) && [ -d "$dir/data" ]; then
    as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 || true
  fi
  case "$dir" in
    /tmp/*) rm -rf "$dir" ;;
    *) rm -rf "$dir/data" "$dir/env.sh" ;;
  esac
}

case "${1:-start}" in
  install) install_packages ;;
  start) start_server "${2:-}" ;;
  stop) stop_server "${2:-}" ;;
  *) echo "usage: pg_test_server.sh install | start [DIR] | stop DIR" >&2; exit 2 ;;
esac
