// A server in a child process of its own, so its threads and buffers count neither for this process's
// memory nor for its CPU time.
//
//   auto child = StartChildServer([&](auto ready) {
//     HttpFake fake;
//     if (!fake.Start()) return;             // this process reads an empty line
//     ready(std::to_string(fake.port()));    // returns once this process closes child.stop
//     fake.Stop();
//   });
//
// Start it before this process has any thread: fork copies only the calling thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "platform/base/unique_fd.h"

namespace zavo::bench {

struct ChildServer {
  pid_t pid = -1;
  UniqueFd stop;     // closing it, or this process ending, ends the child
  std::string line;  // what the child reported once serving; empty when it did not start
};

// Runs `serve` in the child. `serve` starts its server and calls `ready(line)`, which hands the line to
// this process and returns once this process closes `stop`; `serve` then stops its server and returns.
template <class Serve>
ChildServer StartChildServer(Serve serve) {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0) return {};
  UniqueFd parent_read(to_parent[0]), parent_write(to_parent[1]);
  if (pipe(to_child) != 0) return {};
  UniqueFd child_read(to_child[0]), child_write(to_child[1]);
  const pid_t pid = fork();
  if (pid == 0) {
    parent_read.Reset();
    child_write.Reset();
    serve([&](const std::string& line) {
      const std::string text = line + "\n";
      if (write(parent_write.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
      char c;
      while (read(child_read.get(), &c, 1) > 0) {
      }
    });
    _exit(0);
  }
  parent_write.Reset();
  child_read.Reset();
  ChildServer out;
  if (pid < 0) return out;
  out.pid = pid;
  out.stop = std::move(child_write);
  char c;
  while (read(parent_read.get(), &c, 1) == 1 && c != '\n') out.line += c;
  parent_read.Reset();
  return out;
}

}  // namespace zavo::bench
