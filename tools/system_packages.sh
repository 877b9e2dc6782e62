#!/bin/sh
# Installs with apt-get those of the given Debian packages that are missing,
# and says which: what `make TARGET` needs beyond python3 (the lists are in
# the Makefile, under "System packages").
#
#     sh tools/system_packages.sh TARGET PACKAGE...
set -eu
target=$1
shift
if ! command -v dpkg-query >/dev/null; then
    echo "make $target needs the Debian packages $* (or their like): install them if a step fails"
    exit 0
fi
missing=
for package in "$@"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing="$missing $package"
done
if [ -z "$missing" ]; then
    echo "make $target: system packages $* are installed"
    exit 0
fi
echo "make $target: installing the system packages$missing"
set -x
apt-get update -qq
# shellcheck disable=SC2086  # one word per package
apt-get install -y -qq $missing
