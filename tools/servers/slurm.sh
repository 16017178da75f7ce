#!/usr/bin/env bash
# A one-node Slurm cluster on this host (Debian slurm-wlm and munge), for
# BiocParallel's BatchtoolsParam(cluster = "slurm"). Its daemons listen on
# ports of their own and keep every file under STATE_DIR; clients find it
# through SLURM_CONF=STATE_DIR/slurm/slurm.conf. Needs root (the daemons
# run jobs as their submitter).
#   slurm.sh start STATE_DIR PORT   prints the SLURM_CONF path (PORT, PORT+1 used)
#   slurm.sh stop STATE_DIR
set -euo pipefail
action="$1"; state="$2"
dir="$state/slurm"
stop_pidfile() {
  [ -s "$1" ] || return 0
  local pid; pid="$(cat "$1")"
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
}
case "$action" in
  start)
    port="$3"
    for b in munged slurmctld slurmd sinfo; do
      command -v "$b" > /dev/null || [ -x "/usr/sbin/$b" ] ||
        { echo "$b is not installed (Debian slurm-wlm, munge)" >&2; exit 1; }
    done
    [ "$(id -u)" -eq 0 ] || { echo "the one-node Slurm needs root" >&2; exit 1; }
    export PATH="$PATH:/usr/sbin"
    mkdir -p "$dir/munge" "$dir/ctld" "$dir/spool"
    chmod 700 "$dir/munge"
    [ -s "$dir/munge/munge.key" ] || dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
    chmod 400 "$dir/munge/munge.key"
    munged --force --key-file="$dir/munge/munge.key" --socket="$dir/munge/socket" \
      --pid-file="$dir/munge/pid" --log-file="$dir/munge/log" --seed-file="$dir/munge/seed"
    host="$(hostname -s)"
    # Jobs ask for memory (batchtools' templates do): the node offers what the
    # machine has, less 1 GB.
    memory=$(( $(awk '/^MemTotal/ {print $2}' /proc/meminfo) / 1024 - 1024 ))
    cat > "$dir/slurm.conf" <<CONF
ClusterName=nivostra-test
SlurmctldHost=$host(127.0.0.1)
SlurmUser=root
SlurmctldPort=$port
SlurmdPort=$((port + 1))
AuthType=auth/munge
AuthInfo=socket=$dir/munge/socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
SchedulerType=sched/builtin
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MpiDefault=none
StateSaveLocation=$dir/ctld
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pid
SlurmdPidFile=$dir/slurmd.pid
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
NodeName=$host NodeAddr=127.0.0.1 CPUs=$(nproc) RealMemory=$memory State=UNKNOWN
PartitionName=test Nodes=ALL Default=YES MaxTime=INFINITE State=UP
CONF
    export SLURM_CONF="$dir/slurm.conf"
    slurmctld -f "$SLURM_CONF" -i
    slurmd -f "$SLURM_CONF"
    for _ in $(seq 150); do
      if sinfo -h -o %T 2>/dev/null | grep -qE '^(idle|mixed|allocated)'; then
        echo "$SLURM_CONF"; exit 0
      fi
      sleep 0.2
    done
    tail -n 20 "$dir/slurmctld.log" "$dir/slurmd.log" >&2 || true
    echo "the one-node Slurm did not come up" >&2
    exit 1
    ;;
  stop)
    stop_pidfile "$dir/slurmd.pid"
    stop_pidfile "$dir/slurmctld.pid"
    stop_pidfile "$dir/munge/pid"
    ;;
esac
