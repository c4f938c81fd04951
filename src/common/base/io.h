#pragma once
// Minimal reader and writer interfaces for command output, files and log sinks.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/errors.h"

namespace zendrels {

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes into buf. Returns the count; 0 with no error means end of input.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class ReadCloser : public Reader {
 public:
  virtual Err Close() = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or reports why it could not.
  virtual Err Write(std::string_view data) = 0;
};

class WriteCloser : public Writer {
 public:
  virtual Err Close() = 0;
};

// A reader over text held in memory; closing it does nothing.
std::unique_ptr<ReadCloser> MakeStringReader(std::string text);

// Reads the whole of a reader.
Result<std::string> ReadAll(Reader& r);

// A file opened for reading; closing it closes the descriptor.
Result<std::unique_ptr<ReadCloser>> OpenFileReader(const std::string& path);

// A writer on a descriptor the process keeps (stdout, stderr); closing it does nothing.
std::unique_ptr<WriteCloser> MakeFdWriter(int fd);

// Accepts and drops every write.
std::unique_ptr<WriteCloser> MakeDiscardWriter();

// Reads a whole file; the error names the path and the system's reason.
Result<std::string> ReadFile(const std::string& path);

// The system's reason for an errno value in lower case: "no such file or directory".
std::string ErrnoText(int errnum);

// The C library's own text for an errno value, capital first: "No such file or directory".
// Only for the socket errors, whose peers and tests read them in that form; everything
// else reads ErrnoText.
std::string LibcErrnoText(int errnum);

// Writes the whole of data, again after a short write or EINTR: 0, or the errno of the
// write that failed (EIO for a write that took nothing, which would otherwise loop).
int WriteAll(int fd, std::string_view data);
// The same at a file offset (pwrite), the descriptor's own position untouched.
int WriteAllAt(int fd, std::string_view data, std::uint64_t offset);

// "op path: reason", the form of every failed file operation: "open /x/y: no such file or
// directory".
Err PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace zendrels
