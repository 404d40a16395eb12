/*
 * Asks the kernel about a mounted btrfs file system through ioctls on an open directory.
 * RealIoctl::Open opens the directory, checks that it lies on btrfs and moves the descriptor into
 * a RealHandle. Each query there fills a zeroed kernel argument struct, issues one ioctl and
 * copies the answer into the header's plain structs. A failed system call becomes an error built
 * from errno, except that an unused device ID gets its own sentinel.
 */
#include "metrics/internal/collector/storage/btrfs_ioctl.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/base/unique_fd.h"

namespace zavo::collector::storage {

namespace {

class RealHandle final : public BtrfsHandle {
 public:
  explicit RealHandle(UniqueFd fd) : fd_(std::move(fd)) {}

  Result<BtrfsFsInfo> FsInfo() override {
    btrfs_ioctl_fs_info_args args{};
    if (::ioctl(fd_.get(), BTRFS_IOC_FS_INFO, &args) != 0) return FailErrno(errno, "ioctl BTRFS_IOC_FS_INFO");
    BtrfsFsInfo info;
    info.maxID = args.max_id;
    info.numDevices = args.num_devices;
    std::memcpy(info.fsid.data(), args.fsid, info.fsid.size());
    return info;
  }

  Result<BtrfsDevInfo> DevInfo(uint64_t devid) override {
    btrfs_ioctl_dev_info_args args{};
    args.devid = devid;
    if (::ioctl(fd_.get(), BTRFS_IOC_DEV_INFO, &args) != 0) {
      // Kept apart from other failures so that a caller walking the IDs can pass over a gap.
      if (errno == ENODEV) return Fail(ErrBtrfsNoSuchDevice);
      return FailErrno(errno, "ioctl BTRFS_IOC_DEV_INFO");
    }
    BtrfsDevInfo info;
    std::memcpy(info.uuid.data(), args.uuid, info.uuid.size());
    info.bytesUsed = args.bytes_used;
    info.totalBytes = args.total_bytes;
    // The kernel's path is a fixed-size array, so strnlen bounds the scan even if no terminator is
    // found.
    info.path = std::string(reinterpret_cast<const char*>(args.path),
                            strnlen(reinterpret_cast<const char*>(args.path), sizeof args.path));
    return info;
  }

  Result<BtrfsDevStats> DevStats(uint64_t devid) override {
    btrfs_ioctl_get_dev_stats args{};
    args.devid = devid;
    // Tells the kernel how many counters fit in values; left at zero, it would ask for none.
    args.nr_items = BTRFS_DEV_STAT_VALUES_MAX;
    if (::ioctl(fd_.get(), BTRFS_IOC_GET_DEV_STATS, &args) != 0)
      return FailErrno(errno, "ioctl BTRFS_IOC_GET_DEV_STATS");
    BtrfsDevStats s;
    s.writeErrs = args.values[BTRFS_DEV_STAT_WRITE_ERRS];
    s.readErrs = args.values[BTRFS_DEV_STAT_READ_ERRS];
    s.flushErrs = args.values[BTRFS_DEV_STAT_FLUSH_ERRS];
    s.corruptionErrs = args.values[BTRFS_DEV_STAT_CORRUPTION_ERRS];
    s.generationErrs = args.values[BTRFS_DEV_STAT_GENERATION_ERRS];
    return s;
  }

 private:
  const UniqueFd fd_;
};

class RealIoctl final : public BtrfsIoctl {
 public:
  Result<std::unique_ptr<BtrfsHandle>> Open(const std::string& path) override {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return FailErrno(errno, "open", path);
    struct statfs st{};
    // Checks the open descriptor, not the path, so the answer concerns the very directory the
    // later ioctls use.
    if (::fstatfs(fd.get(), &st) != 0) return FailErrno(errno, "statfs", path);
    if (static_cast<uint64_t>(st.f_type) != BTRFS_SUPER_MAGIC)
      return Fail("not a btrfs file system: " + path);
    return std::unique_ptr<BtrfsHandle>(std::make_unique<RealHandle>(std::move(fd)));
  }
};

}  // namespace

std::shared_ptr<BtrfsIoctl> RealBtrfsIoctl() {
  // Built once, on the first call. RealIoctl has no state, so callers can share it.
  static const std::shared_ptr<BtrfsIoctl> real = std::make_shared<RealIoctl>();
  return real;
}

}  // namespace zavo::collector::storage
