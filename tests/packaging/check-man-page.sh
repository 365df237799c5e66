#!/usr/bin/env bash
# check-man-page.sh PROGRAM PAGE.1.gz VERSION CHANGELOG.md — the manual page
# as it is shipped, against the program it documents:
#   - its header (.TH) carries "oxel-tracker VERSION" and the date of the
#     top entry of CHANGELOG.md, whose version must be VERSION;
#   - "PROGRAM --version" prints "NAME VERSION" and exits 0;
#   - its EXIT STATUS section lists the statuses that the "Exit status:"
#     paragraph of "PROGRAM --help" lists, each with the same words;
#   - its OPTIONS section holds the entries of the "Options:" and
#     "Arguments:" lists of --help, and its EXAMPLES section those of the
#     "Examples:" list, each with the same names and words, in the same
#     order.
set -euo pipefail
program=${1:?usage: check-man-page.sh PROGRAM PAGE.1.gz VERSION CHANGELOG.md}
page=${2:?usage: check-man-page.sh PROGRAM PAGE.1.gz VERSION CHANGELOG.md}
version=${3:?usage: check-man-page.sh PROGRAM PAGE.1.gz VERSION CHANGELOG.md}
changelog=${4:?usage: check-man-page.sh PROGRAM PAGE.1.gz VERSION CHANGELOG.md}
name=$(basename "$program")

. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
gzip -dc "$page" >"$work/page" || { echo "FAIL: $page is not a gzip file"; exit 1; }

# ---- the header
top=$(grep -m 1 '^## ' "$changelog" || true)
if [[ $top =~ ^'## ['([^]]+)'] - '([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]]; then
    release_version=${BASH_REMATCH[1]}
    release_date=${BASH_REMATCH[2]}
    [[ $release_version == "$version" ]] ||
        fail "$changelog begins with version $release_version, not the project's $version"
else
    fail "$changelog begins with '$top', not '## [VERSION] - YYYY-MM-DD'"
    release_date=""
fi
th=$(grep -m 1 '^\.TH ' "$work/page" || true)
want_th=".TH ${name^^} 1 \"$release_date\" \"oxel-tracker $version\" \"User Commands\""
[[ $th == "$want_th" ]] || fail "the header is '$th', not '$want_th'"

# ---- --version
rc=0
printed=$(QT_QPA_PLATFORM=offscreen timeout 60 "$program" --version </dev/null 2>/dev/null) || rc=$?
[[ $rc == 0 && $printed == "$name $version" ]] ||
    fail "$name --version printed '$printed' (exit $rc), not '$name $version'"

# ---- exit statuses, one "N words" a line, from both sides
rc=0
QT_QPA_PLATFORM=offscreen timeout 60 "$program" --help </dev/null >"$work/help" 2>/dev/null || rc=$?
[[ $rc == 0 ]] || fail "$name --help exited $rc"
# The paragraph that begins "Exit status:", up to a blank line: its
# clauses "N when ...", "N for ..." are separated by ", N ".
awk '/^Exit status:/ { on = 1 } on && /^$/ { exit } on { printf "%s ", $0 }' "$work/help" |
    sed -E -e 's/^Exit status: *//' -e 's/[[:space:]]+/ /g' -e 's/[ .]+$//' -e 's/, ([0-9]+) /\n\1 /g' \
        >"$work/from-help"
echo >>"$work/from-help"
# The section's ".TP / .B N / text" entries, the text as it reads.
awk '
    /^\.SH / { on = ($0 == ".SH EXIT STATUS"); next }
    !on { next }
    /^\.(PP|P|LP)$/ { if (entry != "") print entry; entry = ""; on = 0; next }
    /^\.TP$/ { if (entry != "") print entry; entry = ""; next }
    /^\.B [0-9]+$/ { entry = $2; next }
    entry != "" { entry = entry " " $0 }
    END { if (entry != "") print entry }
' "$work/page" | sed -E -e 's/\\-/-/g' -e 's/\\\(lq|\\\(rq/"/g' -e 's/[[:space:]]+/ /g' -e 's/ +$//' >"$work/from-page"

if ! [[ -s $work/from-page && $(wc -l <"$work/from-help") -gt 1 ]]; then
    fail "no exit statuses found (--help: $(wc -l <"$work/from-help") lines, manual page: $(wc -l <"$work/from-page") lines)"
elif ! diff -u --label "$name --help" --label "$(basename "$page") EXIT STATUS" "$work/from-help" "$work/from-page" >"$work/diff"; then
    fail "the manual page's exit statuses differ from --help:"
    cat "$work/diff"
fi

# ---- options and examples, one "TAG | text" a line, from both sides
# --help's lists: "Name:", then entries indented two spaces (an option's
# names, two or more spaces, its text; or an example's command, its text on
# the lines below, indented further), up to a blank line.
help_entries() {
    awk -v want="$1" '
        function flush() { if (tag != "") print tag " | " text; tag = ""; text = "" }
        /^[A-Z][A-Za-z ]*:$/ { flush(); on = index(want, "," substr($0, 1, length($0) - 1) ",") > 0; next }
        /^$/ { flush(); on = 0; next }
        !on { next }
        /^  [^ ]/ {
            flush()
            line = substr($0, 3)
            if (want == ",Examples,") { tag = line; next }
            n = match(line, /  +/)
            if (n) { tag = substr(line, 1, RSTART - 1); text = substr(line, RSTART + RLENGTH) } else tag = line
            next
        }
        { sub(/^ +/, ""); text = (text == "" ? $0 : text " " $0) }
        END { flush() }
    ' "$work/help" | sed -E -e 's/[[:space:]]+/ /g' -e 's/ +$//'
}
# The page's ".TP / tag / text" entries of one section, as they read.
page_entries() {
    awk -v want="$1" '
        function flush() { if (tag != "") print tag " | " text; tag = ""; text = ""; intag = 0 }
        /^\.SH / { flush(); on = ($0 == ".SH " want); next }
        !on { next }
        /^\.(PP|P|LP)$/ { flush(); on = 0; next }
        /^\.TP$/ { flush(); intag = 1; next }
        intag { tag = $0; intag = 0; next }
        tag != "" { text = (text == "" ? $0 : text " " $0) }
        END { flush() }
    ' "$work/page" |
        sed -E -e 's/\\f[BIRP]//g' -e 's/^\.(B|I|BR|BI|IR) //' -e 's/\\-/-/g' -e 's/\\e/\\/g' -e 's/\\&//g' \
            -e 's/\\\(lq|\\\(rq/"/g' -e 's/<([^>]*)>/\1/' -e 's/[[:space:]]+/ /g' -e 's/ +$//'
}
# A list that --help lacks must be missing from the page too; options are
# never missing.
compare_lists() {
    local what=$1 from_help=$2 section=$3 required=$4
    help_entries "$from_help" | sed -E 's/ <([^>]*)>/ \1/' >"$work/help-$section"
    page_entries "$section" >"$work/page-$section"
    if [[ $required == yes && ! -s $work/help-$section ]]; then
        fail "$name --help lists no $what"
    elif ! diff -u --label "$name --help" --label "$(basename "$page") $section" "$work/help-$section" "$work/page-$section" >"$work/diff"; then
        fail "the manual page's $what differ from --help:"
        cat "$work/diff"
    fi
}
compare_lists options ",Arguments,Options," OPTIONS yes
compare_lists examples ",Examples," EXAMPLES no

if ((failures)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "$(basename "$page"): $th; exit statuses as --help lists them:"
sed 's/^/  /' "$work/from-page"
echo "options and examples as --help lists them: $(wc -l <"$work/page-OPTIONS") and $(wc -l <"$work/page-EXAMPLES")"
