# Sourced by the project's scripts and tools: each one's --help is its
# header comment, so the usage a user reads and the one a reader of the
# source sees are the same text.
#   . "$(dirname "$0")/lib/usage.sh"    (from scripts/; adjust the path elsewhere)
#   -h|--help) print_usage "$0"; exit 0 ;;

# print_usage SCRIPT: the comment lines between the shebang and the first
# `set -` line of SCRIPT, without their "# ".
print_usage() { sed -n '2,/^set -/p' "$1" | sed '$d; s/^# \{0,1\}//'; }
