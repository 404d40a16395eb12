// A test fixture with a real broker and two clients on it: "agent", the connection a program under test
// works on, and "connector", which plays the peer that program talks to.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "testing/mosquitto.h"
#include "testing/mqtt_client.h"

namespace zavo::testing {

class BrokerWithClients : public ::testing::Test {
 protected:
  // Subclasses call this first and return when it failed (HasFatalFailure()).
  void SetUp() override {
    auto broker = MosquittoBroker::Start();
    ASSERT_THAT(broker, IsOk());
    broker_ = std::move(*broker);
    auto agent = MqttTestClient::Connect(broker_->address(), "agent");
    ASSERT_THAT(agent, IsOk());
    agent_ = std::move(*agent);
    auto cloud = MqttTestClient::Connect(broker_->address(), "connector");
    ASSERT_THAT(cloud, IsOk());
    cloud_ = std::move(*cloud);
  }

  // The agent's connection as a shared pointer a program's object can hold (the test client owns it).
  std::shared_ptr<mqtt::Connection> AgentConnection() {
    return std::shared_ptr<mqtt::Connection>(&agent_->connection(), [](mqtt::Connection*) {});
  }

  // Declared in the base, so they outlive whatever a subclass builds on them.
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttTestClient> agent_;
  std::unique_ptr<MqttTestClient> cloud_;
};

// A test fixture with a real broker and one client on it, "connector", which plays the connector an agent
// under test asks for its edge configuration: it has subscribed to the given topics before the test runs.
class BrokerWithConnector : public ::testing::Test {
 protected:
  // Subclasses call this from SetUp and return when it failed (HasFatalFailure()).
  void StartBrokerAndConnector(std::initializer_list<std::string> topics) {
    auto broker = MosquittoBroker::Start();
    ASSERT_THAT(broker, IsOk());
    broker_ = std::move(*broker);
    auto connector = MqttTestClient::Connect(broker_->address(), "connector");
    ASSERT_THAT(connector, IsOk());
    connector_ = std::move(*connector);
    for (const std::string& topic : topics) ASSERT_THAT(connector_->Subscribe(topic), IsOk());
  }

  // Declared in the base, so they outlive whatever a subclass builds on them.
  std::unique_ptr<MosquittoBroker> broker_;
  std::unique_ptr<MqttTestClient> connector_;
};

}  // namespace zavo::testing
