# Sourced by the project's scripts and tools: each one's --help is its
# header comment, so the usage a user reads and the one a reader of the
# source sees are the same text, and each one's usage errors are worded
# alike.
#   . "$(dirname "$0")/lib/usage.sh"    (from scripts/; adjust the path elsewhere)
#   usage_name=demo                     (only where its messages go by
#                                        another name than its file's)
#   case $1 in
#       --own-option) ... ;;
#       -*) help_or_unknown "$1" ;;
#   esac

# print_usage SCRIPT: the comment lines between the shebang and the first
# `set -` line of SCRIPT, without their "# ".
print_usage() { sed -n '2,/^set -/p' "$1" | sed '$d; s/^# \{0,1\}//'; }

# usage MESSAGE...: a usage error, "NAME: MESSAGE (see --help)" on stderr,
# and exit status 2. NAME is usage_name, else the script's file name.
usage() { echo "${usage_name:-${0##*/}}: $* (see --help)" >&2; exit 2; }

# help_or_unknown ARG: for an argument none of the script's own options
# took: -h and --help print the usage and exit 0, anything else is an
# unknown option.
help_or_unknown() {
    case $1 in
        -h|--help) print_usage "$0"; exit 0 ;;
        *) usage "unknown option $1" ;;
    esac
}
