#include "core/cbor/cbor.h"

#include <bit>
#include <cmath>

#include "absl/strings/str_format.h"

namespace rz::cbor {

namespace {

double HalfToDouble(uint16_t h) {
  int sign = h >> 15;
  int exp = (h >> 10) & 0x1f;
  int mant = h & 0x3ff;
  double v;
  if (exp == 0) {
    v = std::ldexp(mant, -24);
  } else if (exp == 31) {
    if (mant == 0) {
      v = INFINITY;
    } else {
      // Keep the payload: place the ten mantissa bits at the top of a double's mantissa.
      uint64_t bits = (uint64_t{0x7ff} << 52) | (uint64_t(mant) << 42);
      return std::bit_cast<double>(bits | (uint64_t(sign) << 63));
    }
  } else {
    v = std::ldexp(mant + 1024, exp - 25);
  }
  return sign ? -v : v;
}

double SingleToDouble(uint32_t bits) {
  float f = std::bit_cast<float>(bits);
  if (std::isnan(f)) {
    // Widen by hand so that the payload survives even where the hardware would quiet it.
    uint64_t sign = uint64_t(bits >> 31) << 63;
    uint64_t mant = uint64_t(bits & 0x7fffff) << 29;
    return std::bit_cast<double>(sign | (uint64_t{0x7ff} << 52) | mant);
  }
  return f;
}

// Candidate encodings of `v` in half and single form; each is kept only when it decodes
// to exactly the same bits.
bool ToSingle(double v, uint32_t* out) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  uint32_t s;
  if (std::isnan(v)) {
    if (bits & ((uint64_t{1} << 29) - 1)) return false;
    s = uint32_t(bits >> 63) << 31 | 0x7f800000u | uint32_t((bits >> 29) & 0x7fffff);
  } else {
    float f = static_cast<float>(v);
    if (static_cast<double>(f) != v && !(std::isinf(v) && std::isinf(f))) return false;
    s = std::bit_cast<uint32_t>(f);
  }
  if (std::bit_cast<uint64_t>(SingleToDouble(s)) != bits) return false;
  *out = s;
  return true;
}

bool ToHalf(double v, uint16_t* out) {
  uint32_t s;
  if (!ToSingle(v, &s)) return false;
  uint16_t sign = uint16_t((s >> 31) << 15);
  int exp = int((s >> 23) & 0xff);
  uint32_t mant = s & 0x7fffff;
  uint16_t h;
  if (exp == 0xff) {
    if (mant & 0x1fff) return false;
    h = sign | 0x7c00 | uint16_t(mant >> 13);
  } else if (exp == 0) {
    if (mant != 0) return false;  // single subnormals are far below the half range
    h = sign;
  } else {
    int e = exp - 127;
    if (e > 15 || e < -24) return false;
    if (e >= -14) {
      if (mant & 0x1fff) return false;
      h = sign | uint16_t((e + 15) << 10) | uint16_t(mant >> 13);
    } else {
      uint32_t full = mant | 0x800000;
      int shift = 13 + (-14 - e);
      if (full & ((1u << shift) - 1)) return false;
      h = sign | uint16_t(full >> shift);
    }
  }
  if (std::bit_cast<uint64_t>(HalfToDouble(h)) != std::bit_cast<uint64_t>(v)) return false;
  *out = h;
  return true;
}

absl::Status Invalid(std::string msg) { return absl::InvalidArgumentError("cbor: " + msg); }

}  // namespace

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kUInt:
      return "unsigned integer";
    case Kind::kNegInt:
      return "negative integer";
    case Kind::kBytes:
      return "byte string";
    case Kind::kText:
      return "text string";
    case Kind::kArray:
      return "array";
    case Kind::kMap:
      return "map";
    case Kind::kTag:
      return "tag";
    case Kind::kSimple:
      return "simple value";
    case Kind::kFloat:
      return "float";
  }
  return "unknown";
}

bool IsValidUtf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += len;
  }
  return true;
}

void Writer::Head(uint8_t major, uint64_t arg) {
  char m = static_cast<char>(major << 5);
  if (arg < 24) {
    out_->push_back(static_cast<char>(m | arg));
    return;
  }
  int bytes;
  if (arg <= 0xff) {
    out_->push_back(static_cast<char>(m | 24));
    bytes = 1;
  } else if (arg <= 0xffff) {
    out_->push_back(static_cast<char>(m | 25));
    bytes = 2;
  } else if (arg <= 0xffffffffu) {
    out_->push_back(static_cast<char>(m | 26));
    bytes = 4;
  } else {
    out_->push_back(static_cast<char>(m | 27));
    bytes = 8;
  }
  for (int i = bytes - 1; i >= 0; --i) out_->push_back(static_cast<char>(arg >> (8 * i)));
}

void Writer::Int(int64_t v) {
  if (v >= 0) {
    Head(0, static_cast<uint64_t>(v));
  } else {
    Head(1, static_cast<uint64_t>(-(v + 1)));
  }
}

void Writer::Float(double v) {
  uint16_t h;
  uint32_t s;
  if (ToHalf(v, &h)) {
    out_->push_back('\xf9');
    out_->push_back(static_cast<char>(h >> 8));
    out_->push_back(static_cast<char>(h));
  } else if (ToSingle(v, &s)) {
    out_->push_back('\xfa');
    for (int i = 3; i >= 0; --i) out_->push_back(static_cast<char>(s >> (8 * i)));
  } else {
    Double(v);
  }
}

void Writer::Double(double v) {
  uint64_t bits = std::bit_cast<uint64_t>(v);
  out_->push_back('\xfb');
  for (int i = 7; i >= 0; --i) out_->push_back(static_cast<char>(bits >> (8 * i)));
}

void Writer::Bytes(std::string_view b) {
  Head(2, b.size());
  out_->append(b);
}

void Writer::Text(std::string_view t) {
  Head(3, t.size());
  out_->append(t);
}

void Writer::TextOrBytes(std::string_view s) {
  if (IsValidUtf8(s)) {
    Text(s);
  } else {
    Bytes(s);
  }
}

absl::StatusOr<Reader::Head> Reader::PeekHead() const {
  if (pos_ >= data_.size()) return Invalid("unexpected end of data");
  uint8_t ib = static_cast<uint8_t>(data_[pos_]);
  Head h{static_cast<uint8_t>(ib >> 5), static_cast<uint8_t>(ib & 0x1f), 0, 1};
  if (h.info < 24) {
    h.arg = h.info;
    return h;
  }
  if (h.info > 27) {
    if (h.info == 31) return Invalid("indefinite-length items are not supported");
    return Invalid(absl::StrFormat("reserved additional information %d", h.info));
  }
  size_t n = size_t{1} << (h.info - 24);
  if (data_.size() - pos_ - 1 < n) return Invalid("unexpected end of data");
  for (size_t i = 0; i < n; ++i) {
    h.arg = (h.arg << 8) | static_cast<uint8_t>(data_[pos_ + 1 + i]);
  }
  h.size = 1 + n;
  return h;
}

absl::StatusOr<Kind> Reader::Peek() const {
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  switch (h->major) {
    case 0:
      return Kind::kUInt;
    case 1:
      return Kind::kNegInt;
    case 2:
      return Kind::kBytes;
    case 3:
      return Kind::kText;
    case 4:
      return Kind::kArray;
    case 5:
      return Kind::kMap;
    case 6:
      return Kind::kTag;
    default:
      return (h->info >= 25 && h->info <= 27) ? Kind::kFloat : Kind::kSimple;
  }
}

absl::StatusOr<Reader::Head> Reader::Expect(uint8_t major, const char* what) const {
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  if (h->major != major) {
    auto k = Peek();
    return Invalid(absl::StrFormat("expected %s, found %s at offset %d", what,
                                   k.ok() ? KindName(*k) : "?", pos_));
  }
  return h;
}

absl::StatusOr<uint64_t> Reader::ReadUInt() {
  auto h = Expect(0, "unsigned integer");
  if (!h.ok()) return h.status();
  pos_ += h->size;
  return h->arg;
}

absl::StatusOr<int64_t> Reader::ReadInt() {
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  if (h->major != 0 && h->major != 1) {
    return Invalid(absl::StrFormat("expected integer at offset %d", pos_));
  }
  if (h->arg > static_cast<uint64_t>(INT64_MAX)) {
    return Invalid(absl::StrFormat("integer out of range at offset %d", pos_));
  }
  pos_ += h->size;
  int64_t v = static_cast<int64_t>(h->arg);
  return h->major == 0 ? v : -1 - v;
}

absl::StatusOr<double> Reader::ReadFloat() {
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  if (h->major != 7 || h->info < 25 || h->info > 27) {
    return Invalid(absl::StrFormat("expected float at offset %d", pos_));
  }
  pos_ += h->size;
  switch (h->info) {
    case 25:
      return HalfToDouble(static_cast<uint16_t>(h->arg));
    case 26:
      return SingleToDouble(static_cast<uint32_t>(h->arg));
    default:
      return std::bit_cast<double>(h->arg);
  }
}

absl::StatusOr<std::string_view> Reader::ReadString(uint8_t major, const char* what) {
  auto h = Expect(major, what);
  if (!h.ok()) return h.status();
  if (h->arg > data_.size() - pos_ - h->size) {
    return Invalid(absl::StrFormat("%s of %d bytes runs past the end of data", what, h->arg));
  }
  std::string_view s = data_.substr(pos_ + h->size, h->arg);
  if (major == 3 && !IsValidUtf8(s)) return Invalid("text string is not valid UTF-8");
  pos_ += h->size + h->arg;
  return s;
}

absl::StatusOr<std::string_view> Reader::ReadBytes() { return ReadString(2, "byte string"); }
absl::StatusOr<std::string_view> Reader::ReadText() { return ReadString(3, "text string"); }

absl::StatusOr<std::string_view> Reader::ReadTextOrBytes() {
  auto k = Peek();
  if (!k.ok()) return k.status();
  if (*k == Kind::kBytes) return ReadBytes();
  return ReadText();
}

absl::StatusOr<uint64_t> Reader::ReadArray() {
  auto h = Expect(4, "array");
  if (!h.ok()) return h.status();
  if (h->arg > data_.size() - pos_ - h->size) {
    return Invalid(absl::StrFormat("array of %d items runs past the end of data", h->arg));
  }
  pos_ += h->size;
  return h->arg;
}

absl::StatusOr<uint64_t> Reader::ReadMap() {
  auto h = Expect(5, "map");
  if (!h.ok()) return h.status();
  if (h->arg > (data_.size() - pos_ - h->size) / 2) {
    return Invalid(absl::StrFormat("map of %d pairs runs past the end of data", h->arg));
  }
  pos_ += h->size;
  return h->arg;
}

absl::StatusOr<uint64_t> Reader::ReadTag() {
  auto h = Expect(6, "tag");
  if (!h.ok()) return h.status();
  pos_ += h->size;
  return h->arg;
}

absl::StatusOr<bool> Reader::ReadBool() {
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  if (h->major != 7 || (h->info != 20 && h->info != 21)) {
    return Invalid(absl::StrFormat("expected bool at offset %d", pos_));
  }
  pos_ += h->size;
  return h->info == 21;
}

absl::Status Reader::Skip() { return SkipDepth(0); }

absl::Status Reader::SkipDepth(int depth) {
  if (depth > kMaxDepth) return Invalid("items nested too deeply");
  auto h = PeekHead();
  if (!h.ok()) return h.status();
  switch (h->major) {
    case 2:
    case 3:
      return ReadString(h->major, h->major == 2 ? "byte string" : "text string").status();
    case 4:
    case 5: {
      auto n = h->major == 4 ? ReadArray() : ReadMap();
      if (!n.ok()) return n.status();
      uint64_t items = h->major == 4 ? *n : *n * 2;
      for (uint64_t i = 0; i < items; ++i) {
        absl::Status s = SkipDepth(depth + 1);
        if (!s.ok()) return s;
      }
      return absl::OkStatus();
    }
    case 6:
      pos_ += h->size;
      return SkipDepth(depth + 1);
    default:
      pos_ += h->size;
      return absl::OkStatus();
  }
}

absl::Status ReadRecord(Reader& r,
                        absl::FunctionRef<absl::StatusOr<bool>(std::string_view key)> field) {
  auto n = r.ReadMap();
  if (!n.ok()) return n.status();
  for (uint64_t i = 0; i < *n; ++i) {
    auto key = r.ReadText();
    if (!key.ok()) return key.status();
    auto used = field(*key);
    if (!used.ok()) return used.status();
    if (!*used) {
      absl::Status s = r.Skip();
      if (!s.ok()) return s;
    }
  }
  return absl::OkStatus();
}

}  // namespace rz::cbor
