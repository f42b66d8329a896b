#include "util/text.hpp"

namespace util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t cp;      // kReplacement when `valid` is false
  std::size_t len;  // bytes consumed (the maximal subpart of an invalid sequence)
  bool valid;
};

// One step of the WHATWG UTF-8 decoder: an invalid sequence consumes its maximal valid prefix
// (at least one byte), and the offending byte is looked at again as the start of the next one.
Decoded decode_one(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t needed = 0;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    needed = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
    needed = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
    needed = 3;
    cp = b0 & 0x07;
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t i = 1;
  for (; i <= needed; ++i) {
    if (pos + i >= s.size()) return {kReplacement, i, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < lower || b > upper) return {kReplacement, i, false};
    lower = 0x80;
    upper = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, i, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool whitespace_at(std::string_view s, std::size_t pos, std::size_t len) {
  const Decoded d = decode_one(s, pos);
  return d.valid && d.len == len && is_unicode_whitespace(d.cp);
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Decoded d = decode_one(s, begin);
    if (!d.valid || !is_unicode_whitespace(d.cp)) break;
    begin += d.len;
  }
  std::size_t end = s.size();
  // A white-space character is at most three bytes long. None of its lead bytes can continue
  // an earlier sequence, so a complete one at the end is a character of its own.
  while (end > begin) {
    std::size_t len = 1;
    while (len <= 3 && len <= end - begin && !whitespace_at(s, end - len, len)) ++len;
    if (len > 3 || len > end - begin) break;
    end -= len;
  }
  return std::string(s.substr(begin, end - begin));
}

std::string_view trim_end_char(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

namespace {

// Calls `step(pos, decoded)` for each character or invalid sequence until it returns false.
template <class Step>
bool each_decoded(std::string_view s, Step step) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Decoded d = decode_one(s, pos);
    if (!step(pos, d)) return false;
    pos += d.len;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return each_decoded(s, [](std::size_t, const Decoded& d) { return d.valid; });
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  each_decoded(s, [&](std::size_t pos, const Decoded& d) {
    if (d.valid) {
      out.append(s.substr(pos, d.len));
    } else {
      append_utf8(out, kReplacement);
    }
    return true;
  });
  return out;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  each_decoded(s, [&](std::size_t, const Decoded& d) {
    out.push_back(d.cp);
    return true;
  });
  return out;
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string hex_encode(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace util
