#!/usr/bin/env bash
# Installs what dynform needs from Debian's packages; a no-op once all is there.
#   scripts/deps.sh          what building and running need
#   scripts/deps.sh --test   and what the tests need (a PostgreSQL server, the
#                            accessibility bus and its Python client)
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config           # the build
  qt6-base-dev libgl-dev                     # Qt Widgets, Test, uic
  unixodbc unixodbc-dev                      # the ODBC driver manager and its C API
  libsqliteodbc libsqlite3-mod-csvtable      # the embedded data source
  libsqlite3-dev                             # its SQLite, configured by the admin tool
  odbc-postgresql                            # menu1 on a PostgreSQL server
  libsodium-dev                              # Argon2id password hashes
  libbsd-dev                                 # readpassphrase for the password prompt
  libpwquality-dev cracklib-runtime          # a new password's check, and its dictionary
  libpq-dev                                  # a new password's SCRAM verifier, made as psql makes it
  libfontconfig-dev                          # the font configuration, read beside the display's set-up
  fonts-noto-cjk                             # the Chinese texts need a CJK font
  qt6-translations-l10n                      # Qt's own texts in Traditional Chinese
  librsvg2-bin                               # the icon's sizes, drawn from its SVG
  xvfb xauth                                 # a display when there is none
)
if [ "${1:-}" = --test ]; then
  packages+=(postgresql pgbouncer clang libclang-rt-14-dev)
  packages+=(postgresql-15-auto-failover)    # a primary and two standbys that fail over
  packages+=(haproxy)                        # routes the poolers to the node taking writes
  # the server module (postgres/guard), built with PostgreSQL's own build
  packages+=(postgresql-server-dev-15 libkrb5-dev make)
  packages+=(locales)                        # a Big5 terminal for the password prompt's test
  packages+=(time)                           # peak memory of a command, for the diff's benchmark
  packages+=(python3)                        # the check of the docs' links
  # the Debian package: its Depends computed, then checked
  packages+=(dpkg-dev lintian fakeroot)
  # the check over the accessibility bus: its bus, its client, a session bus, ps
  packages+=(at-spi2-core python3-pyatspi gir1.2-atspi-2.0 python3-xlib dbus dbus-bin dbus-daemon procps)
fi

# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"
install_packages "${packages[@]}"
