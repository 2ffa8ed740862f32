#!/usr/bin/env bash
# What a running process keeps resident, by mapping: VmRSS split into
# anonymous and file pages, then each mapping (a library, the program, the
# heap, thread stacks) with its resident and dirty KiB, largest first, down
# to 64 KiB. Dirty pages are the process's own; clean file pages are shared
# with every process that maps the same file and dropped under pressure.
#   bench/rss_breakdown.sh PID
set -euo pipefail
pid=${1:?usage: bench/rss_breakdown.sh PID}
grep -E '^(VmRSS|RssAnon|RssFile|RssShmem|Threads):' "/proc/$pid/status"
awk '
  /^[0-9a-f]+-[0-9a-f]+ / { name = (NF >= 6 ? $6 : "[anonymous]") }
  /^Rss:/ { rss[name] += $2 }
  /^Private_Dirty:/ { dirty[name] += $2 }
  END { for (n in rss) if (rss[n] >= 64) printf "%8d KiB resident %8d KiB dirty  %s\n", rss[n], dirty[n], n }
' "/proc/$pid/smaps" | sort -rn
