#!/usr/bin/env bash
# make-man-page.sh PROGRAM TEMPLATE OUTPUT
#
# Makes a manual page from PROGRAM's own --help and a template for what
# --help does not say (name, description, notes, see also), so that the
# options, the examples and the exit statuses are written once, in the
# program. The template is groff; each line of it that is one of these
# comments is replaced by that part of --help:
#
#   .\" --help: Options       the "Options:" list, each option a .TP entry
#   .\" --help: Arguments     the "Arguments:" list, likewise
#   .\" --help: Examples      the "Examples:" list: a command on a line of
#                             its own (indented two spaces), what it does on
#                             the lines below it (indented further)
#   .\" --help: Exit status   the paragraph "Exit status: 0 when ..., 1 for
#                             ...", or a list under "Exit status:" of lines
#                             "  N  what"; each status a .TP entry
#
# A list is a line "Name:" and the indented lines after it, up to a blank
# line; an entry of Options or Arguments is a line indented two spaces, its
# names, two or more spaces and its text, continued on lines indented
# further (Qt's QCommandLineParser writes them so). A marker whose part
# --help lacks, or a part that yields no entry, is an error: a page must
# not lose a section quietly.
set -euo pipefail

# Not help2man, which reads the layout of GNU's --help and not Qt's: from
# these programs it makes no EXIT STATUS list (the "Exit status:" paragraph
# stays prose, at the end of EXAMPLES), runs an example that has no text
# into the next, keeps "<format>" as it stands, makes "Arguments:" a
# heading of its own and puts the prose of --help, which the template's
# DESCRIPTION says in full, into OPTIONS; it puts any other section before
# EXAMPLES, and dates a page by its month alone.

. "$(dirname "$0")/../../scripts/lib/usage.sh"
usage="usage: make-man-page.sh PROGRAM TEMPLATE OUTPUT"
case ${1:-} in
    -h|--help) print_usage "$0"; exit 0 ;;
esac
(($# == 3)) || { echo "$usage" >&2; exit 2; }
program=$1 template=$2 output=$3
name=$(basename "$program")

help=$(mktemp)
trap 'rm -f "$help" "$output.tmp"' EXIT
# A build's sanitizers must not turn a leak at exit into a failed build.
if ! ASAN_OPTIONS=detect_leaks=0 QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 "$program" --help </dev/null >"$help" 2>/dev/null; then
    echo "make-man-page.sh: $name --help failed" >&2
    exit 1
fi

awk -v name="$name" -v helpfile="$help" '
    # Text as groff reads it: a backslash is \e, a minus is \- (not a
    # hyphen, so that options copy as typed), a leading . or '"'"' is no request.
    function esc(s) {
        gsub(/\\/, "\\e", s)
        gsub(/-/, "\\-", s)
        if (s ~ /^[.'"'"']/) s = "\\&" s
        return s
    }
    function squeeze(s) { gsub(/[[:space:]]+/, " ", s); sub(/^ /, "", s); sub(/ $/, "", s); return s }
    # "-h, --help" or "--format <format>": the names bold, the value italic.
    function names(s,    out, parts, n, i, p, arg) {
        n = split(s, parts, /, /)
        out = ""
        for (i = 1; i <= n; i++) {
            p = parts[i]; arg = ""
            if (match(p, / <[^>]*>$/)) { arg = substr(p, RSTART + 2, RLENGTH - 3); p = substr(p, 1, RSTART - 1) }
            out = out (i > 1 ? ", " : "") "\\fB" esc(p) "\\fR" (arg != "" ? " \\fI" esc(arg) "\\fR" : "")
        }
        return out
    }
    function add(part, tag, text) { count[part]++; tags[part, count[part]] = tag; texts[part, count[part]] = text }

    # ---- the help text, read first
    FILENAME == helpfile {
        if ($0 ~ /^[A-Z][A-Za-z ]*:$/) { part = substr($0, 1, length($0) - 1); entry = 0; next }
        if ($0 ~ /^Exit status: ./) { part = "Exit status"; para = substr($0, 14); inpara = 1; next }
        if (inpara) {
            if ($0 == "") { inpara = 0; part = ""; split_statuses(para); next }
            para = para " " $0; next
        }
        if ($0 == "") { part = ""; next }
        if (part == "") next
        if (part == "Examples") {
            if ($0 ~ /^  [^ ]/) { add(part, squeeze($0), ""); next }
            texts[part, count[part]] = squeeze(texts[part, count[part]] " " $0); next
        }
        if (part == "Exit status" && $0 ~ /^  [0-9]+ /) {
            s = squeeze($0); n = s; sub(/ .*/, "", n); sub(/^[0-9]+ /, "", s); add(part, n, s); next
        }
        if ($0 ~ /^  [^ ]/ && match($0, /^  [^ ].*[^ ]  +/)) {
            tag = substr($0, 3, RLENGTH - 2); sub(/ +$/, "", tag)
            add(part, tag, squeeze(substr($0, RLENGTH + 1))); next
        }
        if ($0 ~ /^  [^ ]/) { add(part, squeeze($0), ""); next }
        texts[part, count[part]] = squeeze(texts[part, count[part]] " " $0)
        next
    }
    function split_statuses(p,    s, n, i, pieces) {
        s = squeeze(p)
        sub(/[.]$/, "", s)
        gsub(/, [0-9]+ /, "\n&", s)
        n = split(s, pieces, /\n, /)
        for (i = 1; i <= n; i++) {
            num = pieces[i]; sub(/ .*/, "", num); rest = pieces[i]; sub(/^[0-9]+ /, "", rest)
            add("Exit status", num, rest)
        }
    }
    # ---- the template
    /^\.\\" --help: / {
        if (inpara) { inpara = 0; split_statuses(para) }
        want = substr($0, 13)
        if (!count[want]) { printf "make-man-page.sh: %s --help has no \"%s:\" part with entries\n", name, want > "/dev/stderr"; bad = 1; exit 1 }
        for (i = 1; i <= count[want]; i++) {
            print ".TP"
            if (want == "Exit status") print ".B " tags[want, i]
            else if (want == "Examples") print "\\fB" esc(tags[want, i]) "\\fR"
            else if (want == "Arguments") print "\\fI" esc(tags[want, i]) "\\fR"
            else print names(tags[want, i])
            if (texts[want, i] != "") print esc(texts[want, i])
        }
        next
    }
    { print }
' "$help" "$template" >"$output.tmp"
mv "$output.tmp" "$output"
