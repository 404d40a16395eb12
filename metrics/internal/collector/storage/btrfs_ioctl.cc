#include "metrics/internal/collector/storage/btrfs_ioctl.h"

#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zavo::collector::storage {

namespace {

class RealHandle final : public BtrfsHandle {
 public:
  explicit RealHandle(int fd) : fd_(fd) {}
  ~RealHandle() override { ::close(fd_); }

  Result<BtrfsFsInfo> FsInfo() override {
    btrfs_ioctl_fs_info_args args{};
    if (::ioctl(fd_, BTRFS_IOC_FS_INFO, &args) != 0) return FailErrno(errno, "ioctl BTRFS_IOC_FS_INFO");
    BtrfsFsInfo info;
    info.maxID = args.max_id;
    info.numDevices = args.num_devices;
    std::memcpy(info.fsid.data(), args.fsid, info.fsid.size());
    return info;
  }

  Result<BtrfsDevInfo> DevInfo(uint64_t devid) override {
    btrfs_ioctl_dev_info_args args{};
    args.devid = devid;
    if (::ioctl(fd_, BTRFS_IOC_DEV_INFO, &args) != 0) {
      if (errno == ENODEV) return Fail(ErrBtrfsNoSuchDevice);
      return FailErrno(errno, "ioctl BTRFS_IOC_DEV_INFO");
    }
    BtrfsDevInfo info;
    std::memcpy(info.uuid.data(), args.uuid, info.uuid.size());
    info.bytesUsed = args.bytes_used;
    info.totalBytes = args.total_bytes;
    info.path = std::string(reinterpret_cast<const char*>(args.path), strnlen(reinterpret_cast<const char*>(args.path),
                                                                               sizeof args.path));
    return info;
  }

  Result<BtrfsDevStats> DevStats(uint64_t devid) override {
    btrfs_ioctl_get_dev_stats args{};
    args.devid = devid;
    args.nr_items = BTRFS_DEV_STAT_VALUES_MAX;
    if (::ioctl(fd_, BTRFS_IOC_GET_DEV_STATS, &args) != 0) return FailErrno(errno, "ioctl BTRFS_IOC_GET_DEV_STATS");
    BtrfsDevStats s;
    s.writeErrs = args.values[BTRFS_DEV_STAT_WRITE_ERRS];
    s.readErrs = args.values[BTRFS_DEV_STAT_READ_ERRS];
    s.flushErrs = args.values[BTRFS_DEV_STAT_FLUSH_ERRS];
    s.corruptionErrs = args.values[BTRFS_DEV_STAT_CORRUPTION_ERRS];
    s.generationErrs = args.values[BTRFS_DEV_STAT_GENERATION_ERRS];
    return s;
  }

 private:
  const int fd_;
};

class RealIoctl final : public BtrfsIoctl {
 public:
  Result<std::unique_ptr<BtrfsHandle>> Open(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FailErrno(errno, "open", path);
    struct statfs st {};
    if (::fstatfs(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      return FailErrno(e, "statfs", path);
    }
    if (static_cast<uint64_t>(st.f_type) != BTRFS_SUPER_MAGIC) {
      ::close(fd);
      return Fail("not a btrfs file system: " + path);
    }
    return std::unique_ptr<BtrfsHandle>(std::make_unique<RealHandle>(fd));
  }
};

}  // namespace

std::shared_ptr<BtrfsIoctl> RealBtrfsIoctl() {
  static const std::shared_ptr<BtrfsIoctl> real = std::make_shared<RealIoctl>();
  return real;
}

}  // namespace zavo::collector::storage
