#!/usr/bin/env bash
# check-links.sh [ROOT] — checks the relative links of the project's
# Markdown documents (README.md and docs/*.md under ROOT, default: the
# project's root): every linked file or folder exists, every #anchor names
# a heading of the document it points into, and the README links every
# file in docs/. Links to web addresses are not followed. Prints one line
# per broken link and exits 1 if there is any.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

docs=(README.md)
for f in docs/*.md; do
    [[ -e $f ]] && docs+=("$f")
done

# The links of one document, one a line, outside fenced code blocks and
# code spans: inline [text](target "title") and reference [label]: target.
links_of() {
    awk '
        /^[ \t]*```/ { code = !code; next }
        code { next }
        {
            line = $0
            gsub(/`[^`]*`/, "", line)
            if (match(line, /^[ \t]*\[[^]]+\]:[ \t]*[^ \t]+/)) {
                ref = substr(line, RSTART, RLENGTH)
                sub(/^[ \t]*\[[^]]+\]:[ \t]*/, "", ref)
                print ref
            }
            while (match(line, /\]\([^)]*\)/)) {
                target = substr(line, RSTART + 2, RLENGTH - 3)
                line = substr(line, RSTART + RLENGTH)
                sub(/[ \t]+".*$/, "", target)
                gsub(/^<|>$/, "", target)
                if (target != "") print target
            }
        }' "$1"
}

# The anchors of a document's headings, as the usual Markdown renderers make
# them: lower case, punctuation dropped, spaces as hyphens, a repeated
# heading numbered -1, -2, ...
anchors_of() {
    awk '
        /^[ \t]*```/ { code = !code; next }
        code { next }
        /^#+[ \t]/ {
            h = $0
            sub(/^#+[ \t]+/, "", h)
            sub(/[ \t]+#*[ \t]*$/, "", h)
            h = tolower(h)
            gsub(/[^a-z0-9 _-]/, "", h)
            gsub(/ /, "-", h)
            n = seen[h]++
            print (n ? h "-" n : h)
        }' "$1"
}

broken=0
report() {
    echo "$1: broken link to $2: $3"
    broken=$((broken + 1))
}

for doc in "${docs[@]}"; do
    dir=$(dirname "$doc")
    while IFS= read -r link; do
        [[ $link =~ ^[A-Za-z][A-Za-z0-9+.-]*: ]] && continue # a web address, mailto: and the like
        path=${link%%#*}
        anchor=""
        [[ $link == *"#"* ]] && anchor=${link#*#}
        if [[ -z $path ]]; then
            target=$doc
        else
            target=$dir/$path
        fi
        if [[ ! -e $target ]]; then
            report "$doc" "$link" "no such file or folder ($target)"
            continue
        fi
        if [[ -n $anchor ]]; then
            if [[ $target != *.md || -d $target ]]; then
                report "$doc" "$link" "an anchor into something that is not a Markdown document"
            elif ! anchors_of "$target" | grep -qxF -- "$anchor"; then
                report "$doc" "$link" "$target has no heading whose anchor is #$anchor"
            fi
        fi
    done < <(links_of "$doc")
done

# The README is where a reader starts: every document in docs/ is linked
# from it.
readme_links=$(links_of README.md | sed 's/#.*//')
for f in docs/*.md; do
    [[ -e $f ]] || continue
    grep -qxF -- "$f" <<<"$readme_links" || {
        echo "README.md: does not link $f"
        broken=$((broken + 1))
    }
done

if ((broken)); then
    echo "$broken broken link(s) in ${docs[*]}"
    exit 1
fi
echo "links: ${#docs[@]} documents, every relative link resolves"
