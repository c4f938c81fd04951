/*
 * Byte readers and writers over strings and file descriptors, with errors worded as operation,
 * path and reason. ReadFile opens a descriptor reader, drains it through ReadAll and closes it.
 * Writers made for a descriptor pass their data to WriteAll, which reports a bare errno that
 * PathError then turns into an error. A read of zero bytes means the end throughout, and calls
 * interrupted by a signal are repeated, except close.
 */
#include "common/base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/base/unique_fd.h"

namespace zendrels {
namespace {

class StringReader final : public ReadCloser {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // At the end of the text this is 0, which callers take as the end. With 10 bytes held, 8
    // already read and n = 4, it is 2.
    std::size_t k = std::min(n, text_.size() - pos_);
    std::memcpy(buf, text_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  Err Close() override { return nullptr; }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class FdFileReader final : public ReadCloser {
 public:
  FdFileReader(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    // After Close the descriptor is gone, so a late read reports EBADF instead of reaching the
    // system call.
    if (!fd_.valid()) return PathError("read", path_, EBADF);
    for (;;) {
      ssize_t got = ::read(fd_.get(), buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

  Err Close() override {
    if (!fd_.valid()) return MakeError("close " + path_ + ": file already closed");
    // A close interrupted by a signal has still released the descriptor on Linux;
    // retrying could close a descriptor another thread has just been given.
    if (fd_.reset() != 0 && errno != EINTR) return PathError("close", path_, errno);
    return nullptr;
  }

 private:
  UniqueFd fd_;
  std::string path_;
};

class FdWriter final : public WriteCloser {
 public:
  explicit FdWriter(int fd) : fd_(fd) {
    if (fd == 1) {
      name_ = "/dev/stdout";
    } else if (fd == 2) {
      name_ = "/dev/stderr";
    } else {
      name_ = "fd " + std::to_string(fd);
    }
  }

  Err Write(std::string_view data) override {
    if (const int err = WriteAll(fd_, data)) return PathError("write", name_, err);
    return nullptr;
  }

  // The descriptor is borrowed: closing or destroying the writer leaves it open, so stdout and
  // stderr stay usable by others.
  Err Close() override { return nullptr; }

 private:
  int fd_;
  std::string name_;
};

class DiscardWriter final : public WriteCloser {
 public:
  Err Write(std::string_view) override { return nullptr; }
  Err Close() override { return nullptr; }
};

}  // namespace

std::string LibcErrnoText(int errnum) {
  char buf[256];
  // The GNU strerror_r returns its text, which may or may not live in buf; unlike
  // strerror it is safe beside other threads.
  return strerror_r(errnum, buf, sizeof buf);
}

std::string ErrnoText(int errnum) {
  std::string text = LibcErrnoText(errnum);
  // Lowers the first letter so the text reads on after a colon, but leaves a leading acronym
  // alone: "Permission denied" becomes "permission denied", while a text starting with two
  // capitals is unchanged.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

// Returns 0 or an errno value; on failure, part of the data may already have been written.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t put = ::write(fd, data.data(), data.size());
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    // A write of nothing would repeat forever, so it counts as an I/O error.
    if (put == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return 0;
}

int WriteAllAt(int fd, std::string_view data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return errno;
    if (put == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(put));
    // Offset and remaining data move together after a short write: 10 bytes at offset 100 with 4
    // written continue with 6 bytes at 104.
    offset += static_cast<std::uint64_t>(put);
  }
  return 0;
}

Err PathError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += ErrnoText(errnum);
  return MakeError(std::move(text));
}

std::unique_ptr<ReadCloser> MakeStringReader(std::string text) {
  return std::make_unique<StringReader>(std::move(text));
}

Result<std::string> ReadAll(Reader& r) {
  std::string data;
  std::size_t chunk = 4096;
  for (;;) {
    std::size_t used = data.size();
    data.resize(used + chunk);
    Result<std::size_t> got = r.Read(data.data() + used, chunk);
    // Cuts off the unfilled tail, or the whole chunk on error, so data holds only bytes really
    // read.
    data.resize(used + (got.ok() ? got.value : 0));
    // What was read before the failure is handed back along with the error.
    if (!got.ok()) return Result<std::string>(std::move(data), got.err);
    if (got.value == 0) return data;
    // Chunks double from 4 KiB and stay at 1 MiB once they reach it.
    if (chunk < (1u << 20)) chunk *= 2;
  }
}

Result<std::unique_ptr<ReadCloser>> OpenFileReader(const std::string& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return PathError("open", path, errno);
  return Result<std::unique_ptr<ReadCloser>>(std::make_unique<FdFileReader>(UniqueFd(fd), path));
}

std::unique_ptr<WriteCloser> MakeFdWriter(int fd) {
  return std::make_unique<FdWriter>(fd);
}

std::unique_ptr<WriteCloser> MakeDiscardWriter() {
  return std::make_unique<DiscardWriter>();
}

Result<std::string> ReadFile(const std::string& path) {
  Result<std::unique_ptr<ReadCloser>> f = OpenFileReader(path);
  if (!f.ok()) return f.err;
  Result<std::string> all = ReadAll(*f.value);
  f.value->Close();
  return all;
}

}  // namespace zendrels
