# The CPU sentence of summary.md, from the "cpu," lines of e2e.txt:
#   awk -F, -f cpu-line.awk e2e.txt
/^cpu,/ { v[$2] = $3; lo[$2] = $4; hi[$2] = $5 }
function sp(k) { return sprintf("%.2f (%.2f–%.2f)", v[k], lo[k], hi[k]) }
END { printf "Reader thread CPU, share of one core, both readers on one device at once (%d passes, medians; ratio plugin / bare: median of the pairs, with its range): silent device %.2f %% against the bare reader's %.2f %%, ratio %s; streaming 1000/s %.2f %% against %.2f %%, ratio %s; after an unplug %.2f %% against %.2f %%, ratio %s. Deleting the tracker after the unplug took %.1f ms.",
      v["passes"], v["silent_pct"], v["bare_silent_pct"], sp("silent_ratio"),
      v["streaming_1000_pct"], v["bare_streaming_1000_pct"], sp("streaming_1000_ratio"),
      v["unplugged_pct"], v["bare_unplugged_pct"], sp("unplugged_ratio"), v["delete_unplugged_ms"] }
