# shellcheck shell=bash disable=SC2034
# Shared helpers for the scripts here (sourced, not run).

PGBIN=/usr/lib/postgresql/15/bin

die() { echo "${0##*/}: $*" >&2; exit 1; }

# What every script here shares with the others: packages, ports, driver logs.
# shellcheck source=../scripts/lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# CI starts from a bare Debian 12 as root: pull in what is missing.
ensure_pkg() {
    install_packages "$@" || die "could not install $*"
}
