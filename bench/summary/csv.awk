# Load before a program that reads e2e.csv (awk -f csv.awk -f program.awk):
# the file's first line names its columns, and the program asks for a field
# by its name, v("bare_p50_us"), never by its place.
BEGIN { FS = "," }
FNR == 1 {
    split("", column_of)
    for (i = 1; i <= NF; i++)
        column_of[$i] = i
}
function v(name) {
    if (!(name in column_of)) {
        printf "%s: no column \"%s\" in %s\n", program, name, FILENAME > "/dev/stderr"
        exit 2
    }
    return $(column_of[name])
}
