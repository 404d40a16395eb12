# The software update agent in the demo: the played device-integration server of the configuration
# agent's piece (scripts/demo.d/ddi_player.py) offers, after its own steps, one installation by name;
# zavo-software, with stand-ins for apt and dpkg alone on its PATH (a real package manager would change
# this machine), polls it once it has its edge configuration, installs the package through the
# stand-in and posts its feedback, and the SoftwareUpdatable feature reaches the twin.
DEMO_TARGETS+=(zavo-software)
DEMO_STEPS+=(software_agent)
# The third step of the played server: action 3.
DEMO_DDI_MORE_STEPS+=', {"module": "application", "chunk": {"name": "hello", "version": "1.2"}}'

software_agent() {
  step "zavo-software: stand-ins for apt and dpkg alone on its PATH; the server offers the package hello 1.2"
  local dir=$WORK/software name
  mkdir -p "$dir/bin"
  for name in apt dpkg; do
    printf '#!/bin/sh\necho "%s $*" >>%s\n' "$name" "$dir/calls.log" >"$dir/bin/$name"
    chmod 755 "$dir/bin/$name"
  done
  local_sub -t e -C 1 -W 20 >"$WORK/software-twin.json" &
  PIDS+=($!)
  sleep 0.3  # let the subscription settle
  # The agent decrypts the connector's token with the suite's pass phrase.
  agent_broker zavo-software
  start_bg software env -i PATH="$dir/bin" ZAVO_CIPHER_PASSPHRASE_FILE="$WORK/cipher-passphrase" \
    "$BUILD/bin/zavo-software" "${AGENT_BROKER[@]}" -logFile "" -logLevel INFO \
    -storageLocation "$dir/store"
  local agent_pid=${PIDS[-1]}
  wait_for_line "$WORK/ddi.log" '"Package installation completed successfully"' 30 || {
    tail -n 20 "$WORK/software.log"
    return 1
  }
  echo "feedback the server received:"
  grep -E "deploymentBase/3/feedback" "$WORK/ddi.log" | cut -c 1-200 | sed 's/^/  /'
  echo "programs run: $(tr '\n' ';' <"$dir/calls.log")"
  echo "operation record: $(cat "$dir/store/download/3/updatable.json")"
  wait_for_file "$WORK/software-twin.json" 20
  echo "the feature as it reaches the twin (on \"e\"):"
  sed 's/^/  /' "$WORK/software-twin.json"

  step "stop zavo-software: SIGINT → clean shutdown"
  kill -INT "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  echo "zavo-software exit code $code"
  grep -E "disconnected from MQTT broker" "$WORK/software.log" | sed 's/^/  /'
}
