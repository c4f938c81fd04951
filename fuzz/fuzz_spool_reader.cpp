// The event spool's reader at start-up, over a spool file and a position file of any
// bytes: whole records are kept in order, a torn or damaged tail is dropped, and nothing
// crashes or reads past the end. A second start finds the damage repaired.
//
// Input: a steering byte, a byte giving the position file's length, that many bytes, and
// the spool file. Checksums are hard to guess, so steering bits may set the magic and
// recompute the records' and the position slots' checksums: the fuzzer then reaches the
// record walk and the position logic instead of stopping at the first check.

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "host/spool/spool.h"

using namespace zendrels;

namespace {

std::uint32_t Get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}
void Put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
std::uint32_t Crc(const char* p, std::size_t n, std::uint32_t c = 0) {
  return static_cast<std::uint32_t>(
      ::crc32(c, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

void FixRecords(std::string& data) {
  for (std::size_t pos = 16; pos + 8 <= data.size();) {
    const std::uint32_t len = Get32(data, pos);
    if (data.size() - pos - 8 < len) break;
    Put32(data, pos + 4, Crc(data.data() + pos + 8, len, Crc(data.data() + pos, 4)));
    pos += 8 + len;
  }
}

void FixSlots(std::string& mark) {
  for (std::size_t at = 0; at + 32 <= mark.size() && at < 64; at += 32) {
    Put32(mark, at + 24, Crc(mark.data() + at, 24));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogger();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  fuzz::Steer in(bytes, size);
  const std::uint8_t steer = in.Byte();
  const std::size_t markLen = in.Byte();
  std::string_view rest = in.Rest();
  std::string mark(rest.substr(0, std::min(markLen, rest.size())));
  std::string data(rest.substr(mark.size()));
  if ((steer & 1) && data.size() >= 16) std::memcpy(data.data(), "ZRSPOOL1", 8);
  if (steer & 2) FixRecords(data);
  if (steer & 4) FixSlots(mark);

  const std::string dir = fuzz::ScratchDir() + "/s";
  std::filesystem::remove_all(dir);
  ::mkdir(dir.c_str(), 0700);
  fuzz::WriteWhole(dir + "/" + spool::kDataFile, data);
  if (steer & 8) fuzz::WriteWhole(dir + "/" + spool::kConsumedFile, mark);

  {
    auto s = spool::Spool::Open(dir, 0, logger::Get(), "fuzz");
    if (!s) return 0;  // not a spool: left alone
    // Every kept record lies in the file as it was given, in order.
    std::size_t from = 0;
    while (!s.value->Empty()) {
      auto f = s.value->Peek();
      if (!f) std::abort();
      const std::size_t at = data.find(f.value.payload, from);
      if (at == std::string::npos) std::abort();
      from = at + f.value.payload.size();
      if (s.value->Pop(f.value.seq)) std::abort();
    }
  }
  auto again = spool::Spool::Open(dir, 0, logger::Get(), "fuzz");
  if (!again || !again.value->Empty()) std::abort();
  return 0;
}
