#pragma once
// Builds a bus message's arguments of any signature in memory, each value taken from a
// stream of bytes (zeros once the bytes run out): the messages a peer could send us, for
// the tests and the fuzz target of the bus decoding. Every value is one libdbus accepts
// (valid UTF-8 text, valid object paths, booleans 0 or 1), as the bus lets through
// nothing else.

#include <dbus/dbus.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zendrels::testing {

class ByteStream {
 public:
  explicit ByteStream(std::string_view data) : data_(data) {}
  std::uint8_t Next() {
    if (data_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(data_.front());
    data_.remove_prefix(1);
    return b;
  }
  bool Empty() const { return data_.empty(); }
  // Printable ASCII text, up to 63 bytes.
  std::string Text() {
    std::string out(Next() % 64, ' ');
    for (char& c : out) {
      const std::uint8_t b = Next();
      c = b >= 0x20 && b < 0x7f ? static_cast<char>(b) : static_cast<char>('a' + b % 26);
    }
    return out;
  }
  // A valid object path, often under systemd's unit folder.
  std::string Path() {
    static constexpr char kAllowed[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    std::string out = (Next() & 1) != 0 ? "/org/freedesktop/systemd1/unit" : "";
    for (int segments = Next() % 4; segments > 0; --segments) {
      out += '/';
      for (int n = 1 + Next() % 8; n > 0; --n) out += kAllowed[Next() % (sizeof kAllowed - 1)];
    }
    return out.empty() ? "/" : out;
  }

 private:
  std::string_view data_;
};

namespace busfill {

// The inner types a variant may take: those systemd's properties have and a few others.
inline constexpr const char* kVariantTypes[] = {"s",     "b",    "u", "t", "as", "a(sasbttttuii)",
                                                "a{sv}", "(si)", "o", "v"};
inline constexpr int kMostDepth = 12;

inline bool AppendValue(DBusMessageIter* it, DBusSignatureIter* sig, ByteStream& in, int depth,
                        int& budget);

inline bool AppendSignature(DBusMessageIter* it, const char* signature, ByteStream& in, int depth,
                            int& budget) {
  DBusSignatureIter sig;
  dbus_signature_iter_init(&sig, signature);
  do {
    if (dbus_signature_iter_get_current_type(&sig) == DBUS_TYPE_INVALID) return true;
    if (!AppendValue(it, &sig, in, depth, budget)) return false;
  } while (dbus_signature_iter_next(&sig));
  return true;
}

inline bool AppendValue(DBusMessageIter* it, DBusSignatureIter* sig, ByteStream& in, int depth,
                        int& budget) {
  if (--budget < 0) return false;
  const int type = dbus_signature_iter_get_current_type(sig);
  auto wide = [&](int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | in.Next();
    return v;
  };
  switch (type) {
    case DBUS_TYPE_BYTE: {
      const unsigned char v = in.Next();
      return dbus_message_iter_append_basic(it, type, &v) != 0;
    }
    case DBUS_TYPE_BOOLEAN: {
      const dbus_bool_t v = in.Next() & 1;
      return dbus_message_iter_append_basic(it, type, &v) != 0;
    }
    case DBUS_TYPE_INT16:
    case DBUS_TYPE_UINT16: {
      const auto v = static_cast<std::uint16_t>(wide(2));
      return dbus_message_iter_append_basic(it, type, &v) != 0;
    }
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32: {
      const auto v = static_cast<std::uint32_t>(wide(4));
      return dbus_message_iter_append_basic(it, type, &v) != 0;
    }
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_UINT64:
    case DBUS_TYPE_DOUBLE: {
      const std::uint64_t v = wide(8);
      return dbus_message_iter_append_basic(it, type, &v) != 0;
    }
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
      static constexpr const char* kSignatures[] = {"", "s", "a{sv}", "(ssssssouso)"};
      const std::string text = type == DBUS_TYPE_STRING        ? in.Text()
                               : type == DBUS_TYPE_OBJECT_PATH ? in.Path()
                                                               : kSignatures[in.Next() % 4];
      const char* p = text.c_str();
      return dbus_message_iter_append_basic(it, type, &p) != 0;
    }
    case DBUS_TYPE_VARIANT: {
      const char* inner =
          depth >= kMostDepth ? "s" : kVariantTypes[in.Next() % std::size(kVariantTypes)];
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(it, type, inner, &sub)) return false;
      if (!AppendSignature(&sub, inner, in, depth + 1, budget)) {
        dbus_message_iter_abandon_container(it, &sub);
        return false;
      }
      return dbus_message_iter_close_container(it, &sub) != 0;
    }
    case DBUS_TYPE_ARRAY: {
      DBusSignatureIter elem;
      dbus_signature_iter_recurse(sig, &elem);
      char* elemSig = dbus_signature_iter_get_signature(&elem);
      DBusMessageIter sub;
      bool ok = dbus_message_iter_open_container(it, type, elemSig, &sub) != 0;
      for (int n = depth >= kMostDepth ? 0 : in.Next() % 5; ok && n > 0; --n) {
        ok = AppendValue(&sub, &elem, in, depth + 1, budget);
      }
      dbus_free(elemSig);
      if (!ok) {
        dbus_message_iter_abandon_container(it, &sub);
        return false;
      }
      return dbus_message_iter_close_container(it, &sub) != 0;
    }
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY: {
      DBusSignatureIter member;
      dbus_signature_iter_recurse(sig, &member);
      DBusMessageIter sub;
      if (!dbus_message_iter_open_container(it, type, nullptr, &sub)) return false;
      bool ok = true;
      do {
        ok = AppendValue(&sub, &member, in, depth + 1, budget);
      } while (ok && dbus_signature_iter_next(&member));
      if (!ok) {
        dbus_message_iter_abandon_container(it, &sub);
        return false;
      }
      return dbus_message_iter_close_container(it, &sub) != 0;
    }
    default:  // unix descriptors: none to send
      return false;
  }
}

}  // namespace busfill

// Appends arguments of the given signature to m; false when the signature is not a valid
// one, holds a unix descriptor, or its values would be too many.
inline bool FillArgs(DBusMessage* m, const char* signature, ByteStream& in) {
  if (!dbus_signature_validate(signature, nullptr) || std::strchr(signature, 'h') != nullptr) {
    return false;
  }
  DBusMessageIter it;
  dbus_message_iter_init_append(m, &it);
  int budget = 4096;
  return busfill::AppendSignature(&it, signature, in, 0, budget);
}

}  // namespace zendrels::testing
