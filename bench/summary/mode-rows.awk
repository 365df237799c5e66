# The header and the rows of one message handler, for the plot:
#   awk -v mode=default -f csv.awk -f mode-rows.awk e2e.csv
BEGIN { program = "mode-rows.awk" }
FNR == 1 || v("mode") == mode
