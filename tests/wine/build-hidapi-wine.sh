#!/usr/bin/env bash
# build-hidapi-wine.sh — the test-only hidapi for the wine end-to-end test.
#
# The shipped hidapi (scripts/hidapi-windows.sh: the same Debian source,
# the same patches, static) with hidapi-wine-enumeration.patch on top,
# built once per machine and again when anything in it changes. Prints the
# folder holding lib/libhidapi.a as the only line on stdout. The Windows
# build links a copy of the plugin to it for the test alone; the shipped
# plugin keeps hidapi without that patch.
#
#   OXEL_WINDOWS_CACHE   where builds are kept (see hidapi-windows.sh)
#   OXEL_DEBIAN_MIRROR   where Debian's sources come from
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec bash "$here/../../scripts/hidapi-windows.sh" "$here/hidapi-wine-enumeration.patch"
