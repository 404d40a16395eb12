// Rows of the agent runtime for its own tests: one of an agent that keeps the device-integration
// server's address, one of an agent that keeps the metrics gateway's.
#pragma once

#include "agent/program.h"

namespace zavo::agent {

inline constexpr ProgramInfo kTestServerProgram{"zavo-transaction",
                                                "log/zavo-transaction.log",
                                                "[zavo-transaction]",
                                                20,
                                                "cannot process config",
                                                "Starting zavo transaction {}",
                                                edge::kAgentKeys.With(edge::Keys::kServerAddress),
                                                "Could not unmarshal edge transaction"};

inline constexpr ProgramInfo kTestGatewayProgram{"metrics",
                                                 "log/zavo-metrics.log",
                                                 "[metrics]",
                                                 11,
                                                 "cannot process metrics",
                                                 "Starting System Metrics {}",
                                                 edge::kAgentKeys.With(edge::Keys::kPrometheusAddress),
                                                 "Could not unmarshal edge configuration"};

}  // namespace zavo::agent
