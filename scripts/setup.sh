#!/usr/bin/env bash
# setup.sh [LIST...]
#
# Installs the Debian packages of the given lists that are missing, with
# sudo unless run as root. The lists are files in scripts/packages/ (default:
# base), one package a line, # for comments.
set -euo pipefail
. "$(dirname "$0")/lib/usage.sh"
usage_name=setup
here=$(cd "$(dirname "$0")" && pwd)
for arg in "$@"; do
    case $arg in
        -*) help_or_unknown "$arg" ;;
    esac
done
lists=("$@")
((${#lists[@]})) || lists=(base)
wanted=()
for list in "${lists[@]}"; do
    file=$here/packages/$list.txt
    [[ -f $file ]] || { echo "setup: no package list '$list' (lists: $(cd "$here/packages" && ls *.txt | sed 's/\.txt$//' | paste -sd " "))" >&2; exit 2; }
    mapfile -t -O "${#wanted[@]}" wanted < <(grep -v -E '^\s*(#|$)' "$file")
done
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "setup: all ${#wanted[@]} packages of ${lists[*]} present"
    exit 0
fi
echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo
export DEBIAN_FRONTEND=noninteractive
# Another install may be running (an unattended upgrade, a second shell):
# wait for its lock rather than fail at once.
lock=(-o DPkg::Lock::Timeout=900)
$sudo apt-get "${lock[@]}" update -q
$sudo apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}"
