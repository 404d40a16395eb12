#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
  // Tests talk to brokers and servers that may go away under them; a closed socket must not kill the run.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
