# The remote operations agent in the demo: zavo-transaction runs with a PATH that names a directory of
# stand-ins only (shutdown, morva-ota-reset, sys-diagnostic, aide_report), since a real shutdown would
# stop this machine. The cloud asks for a diagnosis, whose result comes back to the cloud as a
# MessageInfo record, and for a reboot, which runs the stand-in shutdown.
DEMO_TARGETS+=(zavo-transaction)
DEMO_STEPS+=(transaction_agent)

# Writes the stand-ins into $1: each appends its name and arguments to $1/../calls.log.
transaction_standins() {
  local bin=$1 calls=$1/../calls.log name
  mkdir -p "$bin"
  for name in shutdown morva-ota-reset sys-diagnostic aide_report; do
    cat >"$bin/$name" <<SH
#!/bin/sh
PATH=/usr/bin:/bin
echo "$name \$*" >>'$calls'
SH
    chmod 755 "$bin/$name"
  done
  printf "printf 'disk: ok\\\\nmemory: ok\\\\nnetwork: ok\\\\n'\n" >>"$bin/sys-diagnostic"
  printf "printf 'no changes since the last check\\\\n'\n" >>"$bin/aide_report"
}

transaction_agent() {
  step "zavo-transaction: stand-ins alone on its PATH (a real shutdown would stop this machine)"
  local dir=$WORK/transaction
  transaction_standins "$dir/bin"
  echo "stand-ins in $dir/bin: $(ls "$dir/bin" | tr '\n' ' ')"
  agent_broker zavo-transaction
  start_bg transaction env -i PATH="$dir/bin" "$BUILD/bin/zavo-transaction" \
    "${AGENT_BROKER[@]}" -logFile "" -logLevel DEBUG
  local agent_pid=${PIDS[-1]}
  wait_for_line "$WORK/transaction.log" "'transaction' feature connect successfully" 20
  grep -E "Starting zavo transaction|feature connect successfully" "$WORK/transaction.log" | sed 's/^/  /'

  step "cloud: a diagnosis (DOWNLOAD / TERMINAL_DIAGNOSTICS) → zavo-transaction runs sys-diagnostic -q"
  hub_sub -t terminal/ -C 1 -W 20 -N >"$WORK/diagnosis.bin" &
  PIDS+=($!)
  sleep 0.3  # let the subscription settle
  "$BUILD/bin/zavo-cloud-sim" encode -type DOWNLOAD -event TERMINAL_DIAGNOSTICS -msgid demo-diag-1 \
    -devsn "$SERIAL" -json '{"req_id":"demo-diag-1","intelligent_diagnosis":"1"}' -out "$WORK/diagnosis-cmd.bin"
  hub_pub -t "terminal/$SERIAL" -f "$WORK/diagnosis-cmd.bin"
  wait_for_file "$WORK/diagnosis.bin" 20
  echo "programs run: $(cat "$dir/calls.log")"
  echo "agent log:"
  grep -E "Running command|intelligent diagnosis result" "$WORK/transaction.log" | cut -c 1-200 | sed 's/^/  /'
  echo "the \"diagnosis\" live message as the cloud receives it on terminal/ (UPLOAD, the Report of telemetry.proto):"
  "$BUILD/bin/zavo-cloud-sim" decode -in "$WORK/diagnosis.bin" | sed 's/^/  /'

  step "cloud: a reboot (DOWNLOAD / CONTROL) → the stand-in shutdown runs with -r now; nothing goes back"
  : >"$dir/calls.log"
  "$BUILD/bin/zavo-cloud-sim" encode -type DOWNLOAD -event CONTROL -msgid demo-reboot-1 -devsn "$SERIAL" \
    -json '{"reboot_device_timeout":"0"}' -out "$WORK/reboot-cmd.bin"
  hub_pub -t "terminal/$SERIAL" -f "$WORK/reboot-cmd.bin"
  wait_for_file "$dir/calls.log" 20
  echo "programs run: $(cat "$dir/calls.log")"

  step "stop zavo-transaction: SIGTERM → clean shutdown"
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  echo "zavo-transaction exit code $code"
  grep -E "Disconnected from MQTT broker|Exiting" "$WORK/transaction.log" | sed 's/^/  /'
}
