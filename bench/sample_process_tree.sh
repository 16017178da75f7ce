#!/usr/bin/env bash
# Runs a command in its own process group and samples the whole group (the
# command and every process it forks) every 50 ms until it exits. Prints,
# after the command's own output, one line:
#   tree: peak_busy=<threads running at once> over=<samples with more busy
#         threads than $BUSY_LIMIT> samples=<samples> peak_pss_mb=<summed PSS>
#         peak_rss_mb=<summed RSS> cpu_s=<user+system of every process seen>
# Busy threads are those in state R at a sample (running, or waiting for a
# core on a loaded machine). PSS shares the pages that
# forked workers have in common with their parent among them, so its sum is
# the memory the run really holds; the RSS sum counts shared pages once per
# process. A process's CPU time is taken at its last sample, so a process
# that exits loses at most one interval.
set -u
setsid "$@" &
leader=$!
ticks=$(getconf CLK_TCK)
declare -A cpu_ticks
peak_busy=0 peak_pss=0 peak_rss=0 samples=0 over=0
limit=${BUSY_LIMIT:-1000000}
while kill -0 "$leader" 2>/dev/null; do
  busy=0 pss=0 rss=0
  for pid in $(pgrep -g "$leader"); do
    # builtins only: the sampler must not load the machine it measures
    read -r stat 2>/dev/null <"/proc/$pid/stat" || continue
    # fields after the command name: state is 1, utime 12, stime 13
    read -r -a f <<<"${stat##*) }"
    cpu_ticks[$pid]=$(( f[11] + f[12] ))
    for task in /proc/"$pid"/task/*/stat; do
      read -r tstat 2>/dev/null <"$task" || continue
      tstat=${tstat##*) }
      [ "${tstat:0:1}" = "R" ] && busy=$((busy + 1))
    done
    while read -r key value _; do
      [ "$key" = "Pss:" ] && pss=$((pss + value))
    done 2>/dev/null <"/proc/$pid/smaps_rollup"
    while read -r key value _; do
      [ "$key" = "VmRSS:" ] && rss=$((rss + value))
    done 2>/dev/null <"/proc/$pid/status"
  done
  (( busy > peak_busy )) && peak_busy=$busy
  (( busy > limit )) && over=$((over + 1))
  (( pss > peak_pss )) && peak_pss=$pss
  (( rss > peak_rss )) && peak_rss=$rss
  samples=$((samples + 1)); sleep 0.05
done
wait "$leader"
status=$?
total=0
for t in "${cpu_ticks[@]}"; do total=$((total + t)); done
echo "tree: peak_busy=$peak_busy over=$over peak_pss_mb=$((peak_pss / 1024)) peak_rss_mb=$((peak_rss / 1024)) samples=$samples cpu_s=$(awk -v t="$total" -v hz="$ticks" 'BEGIN {printf "%.2f", t / hz}')"
exit $status
