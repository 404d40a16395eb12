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

namespace zavo::bench {

struct ChildServer {
  pid_t pid = -1;
  int stop = -1;     // closing it, or this process ending, ends the child
  std::string line;  // what the child reported once serving; empty when it did not start
};

// Runs `serve` in the child. `serve` starts its server and calls `ready(line)`, which hands the line to
// this process and returns once this process closes `stop`; `serve` then stops its server and returns.
template <class Serve>
ChildServer StartChildServer(Serve serve) {
  int to_parent[2], to_child[2];
  if (pipe(to_parent) != 0) return {};
  if (pipe(to_child) != 0) {
    close(to_parent[0]);
    close(to_parent[1]);
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(to_parent[0]);
    close(to_child[1]);
    serve([&](const std::string& line) {
      const std::string text = line + "\n";
      if (write(to_parent[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) _exit(1);
      char c;
      while (read(to_child[0], &c, 1) > 0) {
      }
    });
    _exit(0);
  }
  close(to_parent[1]);
  close(to_child[0]);
  ChildServer out;
  if (pid < 0) {
    close(to_parent[0]);
    close(to_child[1]);
    return out;
  }
  out.pid = pid;
  out.stop = to_child[1];
  char c;
  while (read(to_parent[0], &c, 1) == 1 && c != '\n') out.line += c;
  close(to_parent[0]);
  return out;
}

}  // namespace zavo::bench
