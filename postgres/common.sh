# shellcheck shell=bash disable=SC2034
# Shared helpers for the scripts here (sourced, not run).

PGBIN=/usr/lib/postgresql/15/bin

die() { echo "${0##*/}: $*" >&2; exit 1; }

# CI starts from a bare Debian 12 as root: pull in what is missing, and
# only touch the package index when something actually has to be installed.
ensure_pkg() {
    local p missing=()
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} = 0 ] && return 0
    [ "$(id -u)" = 0 ] || die "missing packages: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 ||
        { apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null; } ||
        die "could not install ${missing[*]}"
}
