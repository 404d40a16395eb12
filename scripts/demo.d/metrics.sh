# The metrics agent in the demo: a real prometheus-pushgateway on loopback is the metrics gateway that
# the connector names in every agent's edge configuration; zavo-metrics pushes the device's metrics to
# it every 2 seconds, its machine information reaches the cloud, and a metrics request from the cloud
# changes the schedule.
DEMO_TARGETS+=(zavo-metrics)
DEMO_SETUP_STEPS+=(metrics_gateway)
DEMO_STEPS+=(metrics_agent)

# Starts the pushgateway on a free loopback port (random tries, as the brokers) with its storage under
# $WORK, and points the connector's prometheus address at it.
metrics_gateway() {
  step "metrics gateway: prometheus-pushgateway on loopback"
  local port
  for _ in $(seq 1 20); do
    port=$((20000 + RANDOM % 20000))
    start_bg pushgateway prometheus-pushgateway --web.listen-address="127.0.0.1:$port" \
      --persistence.file="$WORK/pushgateway.store"
    if wait_for_line "$WORK/pushgateway.log" "Listening on" 5 2>/dev/null &&
      ! grep -q "level=error" "$WORK/pushgateway.log"; then
      GATEWAY_PORT=$port
      DEMO_PROMETHEUS_ADDRESS="http://127.0.0.1:$port/metrics/job/zavo"
      echo "pushgateway http://127.0.0.1:$port, the device pushes to $DEMO_PROMETHEUS_ADDRESS"
      return 0
    fi
    kill "${PIDS[-1]}" 2>/dev/null || true
    unset 'PIDS[-1]'
  done
  echo "demo: cannot start prometheus-pushgateway" >&2
  return 1
}

# The gateway's current metrics: a few sample lines of what the device pushed.
gateway_lines() {
  curl -s --noproxy '*' "http://127.0.0.1:$GATEWAY_PORT/metrics" |
    grep -E "^(zavo_metrics_custom_key_value|zavo_metrics_build_info|node_load1|node_memory_MemAvailable_bytes)\{" |
    grep -F "devsn=\"$SERIAL\"" | sed 's/^/  /'
}

metrics_agent() {
  step "zavo-metrics: machine information to the cloud, metrics to the gateway every 2 s"
  hub_sub -t terminal/ -C 1 -W 20 -N >"$WORK/machineinfo.bin" &
  PIDS+=($!)
  sleep 0.3  # let the subscription settle
  agent_broker zavo-metrics
  start_bg metrics "$BUILD/bin/zavo-metrics" "${AGENT_BROKER[@]}" -frequency 2s \
    -logFile "" -logLevel INFO
  local agent_pid=${PIDS[-1]}
  wait_for_file "$WORK/machineinfo.bin" 20
  echo "machineInfo as the cloud receives it (LOG_REPORT):"
  "$BUILD/bin/zavo-cloud-sim" decode -in "$WORK/machineinfo.bin" | cut -c 1-400 | sed 's/^/  /'
  # The pushgateway answers a push with 200; any 2xx counts as delivered.
  wait_for_line "$WORK/metrics.log" "Metrics pushed successfully!" 20
  local lines=""
  for _ in $(seq 1 50); do
    lines=$(gateway_lines)
    [[ -n $lines ]] && break
    sleep 0.1
  done
  if [[ -z $lines ]]; then
    echo "demo: the gateway has no metrics of the device" >&2
    return 1
  fi
  echo "the gateway's /metrics, a few of the device's samples (labels instance, hostname, devsn, system_version, enterprise):"
  echo "$lines"
  echo "agent log:"
  grep -E "Request handling started|Metrics pushed successfully!" "$WORK/metrics.log" | head -n 3 | sed 's/^/  /'

  step "cloud: a metrics request (DOWNLOAD / DEVICE_INFO) → the agent replaces its schedule"
  "$BUILD/bin/zavo-cloud-sim" encode -type DOWNLOAD -event DEVICE_INFO -msgid demo-metrics-1 -devsn "$SERIAL" \
    -json '{"req_id":"demo-metrics-1"}' -out "$WORK/metrics-request.bin"
  hub_pub -t "terminal/$SERIAL" -f "$WORK/metrics-request.bin"
  # The request is the record's payload, which names no frequency: the agent stops pushing until the
  # next request or edge configuration.
  wait_for_line "$WORK/metrics.log" "is removed" 20
  echo "the request is the record's payload ({\"event_type\":..,\"json_str\":..}), which names no frequency:"
  echo "the schedule is removed and the pushes stop until the next request or edge configuration"
  grep -E "messageHandler|is removed" "$WORK/metrics.log" | cut -c 1-300 | sed 's/^/  /'

  step "stop zavo-metrics: SIGTERM → clean shutdown"
  kill -TERM "$agent_pid"
  local code=0
  wait "$agent_pid" || code=$?
  echo "zavo-metrics exit code $code"
  tail -n 2 "$WORK/metrics.log" | sed 's/^/  /'
}
