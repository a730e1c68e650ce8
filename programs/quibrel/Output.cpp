#include "Output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "Readers.h"

namespace quibrel::tool {
namespace {

// The standard stream a name stands for, or -1. Opening /dev/stdout anew
// would need the stream to be reopenable (a pipe or a file the user may
// open again) and, for a file, would start writing at its beginning: the
// descriptor itself is written instead.
int StandardStream(const std::string &path) {
  if (path == "-" || path == "/dev/stdout" || path == "/dev/fd/1" || path == "/proc/self/fd/1") return STDOUT_FILENO;
  if (path == "/dev/stderr" || path == "/dev/fd/2" || path == "/proc/self/fd/2") return STDERR_FILENO;
  return -1;
}

// A process's descriptor by name (bash's >(...) gives /dev/fd/63): its link
// names no path to follow, but opening it reaches what the descriptor holds.
bool DescriptorName(const std::string &path) {
  return path.starts_with("/dev/fd/") || path.starts_with("/proc/self/fd/");
}

struct Target {
  std::string path;  // the links followed: what is written
  int stream = -1;   // or a standard stream
};

// Follows symbolic links to the file they name, which need not exist yet.
Target Resolve(const std::string &given) {
  std::filesystem::path path = given;
  for (int hops = 0; hops < 40; ++hops) {
    if (const int stream = StandardStream(path.string()); stream >= 0) return {path.string(), stream};
    if (DescriptorName(path.string())) return {path.string(), -1};
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return {path.string(), -1};
    std::error_code error;
    const std::filesystem::path link = std::filesystem::read_symlink(path, error);
    if (error) throw InputError(fmt::format("{}: cannot write: {}", given, error.message()));
    path = link.is_absolute() ? link : path.parent_path() / link;
  }
  throw InputError(fmt::format("{}: cannot write: {}", given, std::strerror(ELOOP)));
}

// A regular file, or one still to be made: written by rename.
bool RegularOrNew(const Target &target) {
  if (target.stream >= 0 || DescriptorName(target.path)) return false;
  struct stat info {};
  return stat(target.path.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

std::optional<struct stat> RegularFile(const std::string &path) {
  struct stat info {};
  if (path == "-" || stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info;
}

// Every byte to fd: 0, or the system's reason (an errno).
int WriteAll(int fd, const std::string &contents) {
  std::size_t done = 0;
  while (done < contents.size()) {
    const ssize_t wrote = write(fd, contents.data() + done, contents.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return wrote < 0 ? errno : EIO;
    done += static_cast<std::size_t>(wrote);
  }
  return 0;
}

InputError WriteFailed(const std::string &path, int error) {
  return InputError(fmt::format("{}: write failed: {}", path, std::strerror(error)));
}

void WriteThrough(const Target &target, const std::string &given, const std::string &contents) {
  if (target.stream >= 0) {
    if (target.stream == STDOUT_FILENO) std::fflush(stdout);
    if (const int error = WriteAll(target.stream, contents)) throw WriteFailed(given, error);
    return;
  }
  const int fd = open(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw InputError(fmt::format("{}: cannot write: {}", given, std::strerror(errno)));
  int error = WriteAll(fd, contents);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) throw WriteFailed(given, error);
}

// A temporary file beside the target, renamed over it once whole: the
// target is the old file or the new one, never a part. The new file takes
// the old one's permissions, or those a new file gets.
void WriteWhole(const Target &target, const std::string &given, const std::string &contents) {
  sigset_t interrupt, before;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);
  sigprocmask(SIG_BLOCK, &interrupt, &before);
  struct Restore {
    sigset_t *mask;
    ~Restore() { sigprocmask(SIG_SETMASK, mask, nullptr); }
  } restore{&before};
  std::string temporary = target.path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) throw InputError(fmt::format("{}: cannot write: {}", given, std::strerror(errno)));
  const auto fail = [&](const char *what, int error) {
    close(fd);
    unlink(temporary.c_str());
    return InputError(fmt::format("{}: {}: {}", given, what, std::strerror(error)));
  };
  struct stat old {};
  mode_t mode = 0;
  if (stat(target.path.c_str(), &old) == 0) {
    mode = old.st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  if (fchmod(fd, mode) != 0) throw fail("cannot write", errno);
  if (const int error = WriteAll(fd, contents)) throw fail("write failed", error);
  if (close(fd) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    throw WriteFailed(given, error);
  }
  if (std::rename(temporary.c_str(), target.path.c_str()) != 0) {
    const int error = errno;
    unlink(temporary.c_str());
    throw InputError(fmt::format("{}: cannot write: {}", given, std::strerror(error)));
  }
}

}  // namespace

std::string OutputConflict(const char *option, const std::string &path, const std::vector<std::string> &inputs) {
  const auto output = RegularFile(path);
  if (!output) return "";
  for (const auto &input : inputs) {
    const auto in = RegularFile(input);
    if (in && in->st_dev == output->st_dev && in->st_ino == output->st_ino)
      return fmt::format("{} {} is the input file {}; results never overwrite their input: choose another name", option,
                         path, input);
  }
  return "";
}

std::string PlotNameProblem(const std::string &path) {
  try {
    if (!RegularOrNew(Resolve(path))) return "";
  } catch (const InputError &) {
    return "";  // a link that leads nowhere: writing the plot says so
  }
  std::string extension = std::filesystem::path(path).extension().string();
  for (char &c : extension) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (extension == ".svg") return "";
  return fmt::format("--plot {}: the plot is SVG, and its file's name ends in .svg{}", path,
                     extension.empty() ? "" : fmt::format(" (quibrel does not write {} files)", extension));
}

void WriteOutput(const std::string &path, const std::string &contents) {
  const Target target = Resolve(path);
  if (RegularOrNew(target)) WriteWhole(target, path, contents);
  else WriteThrough(target, path, contents);
}

}  // namespace quibrel::tool
