# The configuration agent in the demo: zavo-config runs with private views of /etc and /var/lib (its
# system files and store land under $WORK/config), against a played device-integration server on
# loopback (scripts/demo.d/ddi_player.py) that hands out two tasks: set a variable, then (once the demo
# lets it) remove it. Other agents' pieces may add steps after these (DEMO_DDI_MORE_STEPS: ", {...}").
DEMO_TARGETS+=(zavo-config)
DEMO_SETUP_STEPS+=(config_server)
DEMO_STEPS+=(config_agent)

config_server() {
  DDI_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$WORK/ddi-script.json" <<JSON
[{"module": "env", "chunk": {"name": "DEMO_GREETING", "value": "hello from the cloud", "removed": false}},
 {"module": "env", "chunk": {"name": "DEMO_GREETING", "removed": true}, "after": "$WORK/ddi-release"}${DEMO_DDI_MORE_STEPS:-}]
JSON
  start_bg ddi python3 -u "$ROOT/scripts/demo.d/ddi_player.py" "$DDI_PORT" "$WORK/ddi-script.json"
  DEMO_SERVER_ADDRESS="http://127.0.0.1:$DDI_PORT"
  echo "played device-integration server $DEMO_SERVER_ADDRESS"
}

config_agent() {
  step "zavo-config: private /etc and /var/lib under $WORK/config; the server offers DEMO_GREETING"
  local dir=$WORK/config
  mkdir -p "$dir/etc"
  printf 'PATH="/usr/local/bin:/usr/bin:/bin"\n' >"$dir/etc/environment"
  agent_broker zavo-config
  start_bg config env ZAVO_CIPHER_PASSPHRASE_FILE="$WORK/cipher-passphrase" \
    "$ROOT/configagent/tools/with-private-system" "$dir" "$BUILD/bin/zavo-config" \
    "${AGENT_BROKER[@]}" -logFile "" -logLevel INFO
  local agent_pid=${PIDS[-1]}
  wait_for_line "$WORK/config.log" "'config' feature connect successfully" 30
  echo "the server saw:"
  grep -E "feedback|deploymentBase" "$WORK/ddi.log" | cut -c 1-200 | sed 's/^/  /'
  echo "/etc/environment as the agent left it:"
  sed 's/^/  /' "$dir/etc/environment"

  step "the server now offers the removal; cloud: RESPONSE / RECONNECT, mapped to /features/config → zavo-config polls and undoes it"
  touch "$WORK/ddi-release"
  "$BUILD/bin/zavo-cloud-sim" encode -type RESPONSE -event RECONNECT -msgid demo-config-1 -devsn "$SERIAL" \
    -json '{}' -out "$WORK/config-cmd.bin"
  hub_pub -t "terminal/$SERIAL" -f "$WORK/config-cmd.bin"
  wait_for_line "$WORK/config.log" "successfully processed delete operation" 30
  grep -E "messageHandler: requestID|successfully processed" "$WORK/config.log" | cut -c 1-160 | sed 's/^/  /'
  echo "/etc/environment after the undo:"
  sed 's/^/  /' "$dir/etc/environment"
  echo "store: $(ls -l "$dir/var/lib/zavo-config/data.db" | awk '{print $1, $NF}')"

  step "stop zavo-config: SIGTERM → clean shutdown"
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  echo "zavo-config exit code $code"
}
