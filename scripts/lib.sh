# shellcheck shell=bash
# Helpers every script here shares (sourced, not run): installing missing
# Debian packages, finding a free loopback port, and an ODBC driver list that
# leaves no logs behind; and, from postgres/base.sh, die, where PostgreSQL's
# programs are and how psql is run.

# shellcheck source=../postgres/base.sh
. "$(dirname "${BASH_SOURCE[0]}")/../postgres/base.sh"

# Installs the packages of the list that are missing; nothing, not even the
# package index, is touched when all are there. As root, or through sudo.
install_packages() {
    local p missing=() sudo=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    echo "Installing: ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -q >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# Prints a loopback port that nothing listens on now, drawn at random from a
# wide range so that parallel runs rarely meet; another program may still
# take it before the caller does, so callers that start a server retry.
free_port() {
    local port attempt
    for attempt in $(seq 1 100); do
        port=$((20000 + RANDOM % 40000))
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
    done
    echo "no free loopback port found" >&2
    return 1
}

# Writes DIR/odbcinst.ini: the system's driver list with psqlODBC's CommLog
# turned off. Debian's list turns it on, and even a DSN's CommLog=0 leaves an
# empty log file in /tmp for every connection. Use it with ODBCSYSINI=DIR.
quiet_odbc_drivers() {
    local sysini
    sysini=$(odbcinst -j | sed -n 's/^DRIVERS\.*: //p')
    [ -r "$sysini" ] || { echo "cannot find the ODBC driver list (odbcinst -j)" >&2; return 1; }
    mkdir -p "$1"
    sed -e 's/^\([[:space:]]*CommLog[[:space:]]*=\).*/\1 0/I' "$sysini" >"$1/odbcinst.ini"
}
