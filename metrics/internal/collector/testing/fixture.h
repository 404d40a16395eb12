// Test support for collectors: fixture trees and a file system that fails chosen paths.
//
//   FixtureTree tree({{"proc/stat", "cpu0 1 2 3 4\n"}, {"sys/devices/system/cpu/cpu0/online", "1\n"}});
//   auto fs = tree.fs();                  // "/proc/stat" reads <tmp>/proc/stat
//   auto faulty = std::make_shared<FaultyFileSystem>(fs);
//   faulty->FailRead("/proc/stat", EACCES);
#pragma once

#include <memory>

#include "metrics/internal/collector/framework/collector.h"
#include "metrics/internal/collector/framework/fs.h"
#include "platform/env/faulty_env.h"
#include "platform/env/fixture_tree.h"
#include "platform/log/logger.h"

namespace zavo::collector::testing {

// Fixture trees are the platform's (platform/env/fixture_tree.h); tree.fs() is the collectors' file system.
using zavo::testing::FixtureEntry;
using zavo::testing::FixtureTree;

// A file system that fails chosen paths with a chosen errno (platform/env/faulty_env.h).
using FaultyFileSystem = zavo::testing::FaultyEnv;

// What a collector is built with in a test: the file system and a logger (by default one that records).
inline CollectorEnv EnvOf(std::shared_ptr<FileSystem> fs, std::shared_ptr<log::Logger> logger = nullptr) {
  return CollectorEnv{logger ? std::move(logger) : std::make_shared<log::MemoryLogger>(), std::move(fs)};
}

}  // namespace zavo::collector::testing
