# The upload agent in the demo: a log collection endpoint on loopback (scripts/demo.d/upload_receiver.py)
# is the upload URL the connector names in every agent's edge configuration; the cloud asks zavo-upload
# for two log files, which reach the endpoint as one tar.gz archive, and the upload's states reach the
# twin.
DEMO_TARGETS+=(zavo-upload)
DEMO_SETUP_STEPS+=(upload_endpoint)
DEMO_STEPS+=(upload_agent)

upload_endpoint() {
  UPLOAD_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  start_bg upload-endpoint python3 -u "$ROOT/scripts/demo.d/upload_receiver.py" "$UPLOAD_PORT"
  DEMO_UPLOAD_URL="http://127.0.0.1:$UPLOAD_PORT/terminalapi/v1/api/terminal/logs/upload"
  echo "log collection endpoint $DEMO_UPLOAD_URL"
}

upload_agent() {
  step "zavo-upload: files '$WORK/upload/logs/*' in mode strict, archives in $WORK/upload/tmp"
  local dir=$WORK/upload
  mkdir -p "$dir/logs" "$dir/tmp"
  printf 'demo: service started\ndemo: service ready\n' >"$dir/logs/app.log"
  printf 'kernel: link up\n' >"$dir/logs/kern.log"
  local_sub -t e -v -W 30 >"$WORK/upload-twin.txt" &
  PIDS+=($!)
  sleep 0.3  # let the subscription settle
  agent_broker zavo-upload
  start_bg upload env TMPDIR="$dir/tmp" "$BUILD/bin/zavo-upload" "${AGENT_BROKER[@]}" \
    -files "$dir/logs/*" -logFile "" -logLevel INFO
  local agent_pid=${PIDS[-1]}
  wait_for_line "$WORK/upload.log" "ditto client connected" 30
  wait_for_line "$WORK/upload-twin.txt" '"path":"/features/AutoUploadable"' 15
  echo "the feature as it reaches the twin (on \"e\"):"
  grep -F '"path":"/features/AutoUploadable"' "$WORK/upload-twin.txt" | sed 's/^e /  /'

  step "cloud: DOWNLOAD / LOG_FETCH for two log files → zavo-upload packs and sends them"
  "$BUILD/bin/zavo-cloud-sim" encode -type DOWNLOAD -event LOG_FETCH -msgid demo-logs-1 -devsn "$SERIAL" \
    -json "{\"req_id\":\"demo-logs-1\",\"terminal_id\":\"$SERIAL\",\"files\":[\"$dir/logs/app.log\",\"$dir/logs/kern.log\"]}" \
    -out "$WORK/upload-cmd.bin"
  hub_pub -t "terminal/$SERIAL" -f "$WORK/upload-cmd.bin"
  wait_for_line "$WORK/upload-endpoint.log" "req_id=demo-logs-1" 30
  wait_for_line "$WORK/upload-twin.txt" '"state":"SUCCESS"' 15
  echo "the endpoint received:"
  sed 's/^/  /' "$WORK/upload-endpoint.log"
  echo "lastUpload states in the twin:"
  grep -F '/properties/lastUpload' "$WORK/upload-twin.txt" | sed 's/.*"value":\(.*\)}$/  \1/'
  echo "archives left in $dir/tmp: $(find "$dir/tmp" -type f | wc -l)"

  step "stop zavo-upload: SIGTERM → waits for running uploads, clean shutdown"
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  echo "zavo-upload exit code $code"
  tail -n 3 "$WORK/upload.log" | sed 's/^/  /'
}
