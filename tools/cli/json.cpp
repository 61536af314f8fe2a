// The JSON reader and string writer of the hlxpipe command.
#include "cli/json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace hlxcli {
namespace {

// Parses JSON by recursive descent into a tree of Json values, and writes strings, UTF-8 checks
// and base64 for the other direction. The parser keeps a single position in the text: each step
// starts at its first byte and, on success, leaves the position just behind what it read. A
// failing step notes a reason and returns false, which passes up unchanged until document adds the
// offset. The functions after the parser hold no state and work on bytes, not characters.
constexpr int kMaxDepth = 64;

// Serves for one document: position and reason are not reset. The text is held by reference and
// must outlive the reader.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}

  bool document(Json* out, std::string* error) {
    skipSpace();
    if (!value(out, 0)) return report(error);
    skipSpace();
    // Without this test "1 2" would pass as 1, since value stops after the first complete value.
    if (at_ != s_.size()) {
      why_ = "text after the value";
      return report(error);
    }
    return true;
  }

 private:
  // The offset is where reading stopped, which may be just behind the offending byte. For "[1,]"
  // the ']' at offset 3 cannot start a value, so the message is "value expected at offset 3".
  bool report(std::string* error) {
    *error = why_ + " at offset " + std::to_string(at_);
    return false;
  }
  bool fail(const char* why) {
    why_ = why;
    return false;
  }
  void skipSpace() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  // Compares only the length of the word. In "truex" the word matches, and the x is refused by
  // whoever reads on.
  bool literal(const char* word) {
    const std::string w = word;
    if (s_.compare(at_, w.size(), w) != 0) return fail("unknown word");
    at_ += w.size();
    return true;
  }

  bool value(Json* out, int depth) {
    // The outermost value has depth 0 and each array or object adds one. The test comes before any
    // recursion, so the stack use stays bounded whatever the input.
    if (depth > kMaxDepth) return fail("nested too deeply");
    if (at_ >= s_.size()) return fail("value missing");
    const char c = s_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->kind = Json::Kind::String;
      return string(&out->text);
    }
    if (c == 't' || c == 'f') {
      out->kind = Json::Kind::Bool;
      out->boolean = c == 't';
      return literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      out->kind = Json::Kind::Null;
      return literal("null");
    }
    // Everything else is tried as a number, so a stray byte ends up as "value expected".
    return number(out);
  }

  bool object(Json* out, int depth) {
    out->kind = Json::Kind::Object;
    ++at_;
    skipSpace();
    // The empty object is handled apart, because the loop insists on a name. For the same reason
    // {"a":1,} is refused: after the comma a name must follow.
    if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
    for (;;) {
      skipSpace();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"') return fail("a member name must be a string");
      if (!string(&key)) return false;
      skipSpace();
      if (at_ >= s_.size() || s_[at_] != ':') return fail("':' expected");
      ++at_;
      skipSpace();
      Json member;
      if (!value(&member, depth + 1)) return false;
      // Members are appended without looking for the name, so a repeated name is kept twice, in
      // the order written.
      out->members.push_back(JsonMember{std::move(key), std::move(member)});
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') return ++at_, true;
      return fail("',' or '}' expected");
    }
  }

  bool array(Json* out, int depth) {
    out->kind = Json::Kind::Array;
    ++at_;
    skipSpace();
    // As with objects, only a bracket right at the start may close without an item; after a comma
    // the loop demands another value.
    if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
    for (;;) {
      skipSpace();
      Json item;
      if (!value(&item, depth + 1)) return false;
      out->items.push_back(std::move(item));
      skipSpace();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') return ++at_, true;
      return fail("',' or ']' expected");
    }
  }

  // Takes exactly four hex digits, in either case, and moves past them. The length is tested
  // first, so the loop cannot run off the end.
  bool hex4(uint32_t* code) {
    if (at_ + 4 > s_.size()) return fail("bad \\u escape");
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[at_++];
      *code <<= 4;
      if (h >= '0' && h <= '9') {
        *code |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        *code |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        *code |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    return true;
  }

  // The lead byte carries the top bits and each following byte six more: 0xE9 becomes C3 A9, and
  // 0x20AC becomes E2 82 AC. Surrogates must be dealt with before, as escape does.
  static void appendUtf8(uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Entered with the position just behind the backslash.
  bool escape(std::string* out) {
    if (at_ >= s_.size()) return fail("unfinished string");
    const char e = s_[at_++];
    switch (e) {
      case '"': case '\\': case '/': out->push_back(e); return true;
      case 'b': out->push_back('\b'); return true;
      case 'f': out->push_back('\f'); return true;
      case 'n': out->push_back('\n'); return true;
      case 'r': out->push_back('\r'); return true;
      case 't': out->push_back('\t'); return true;
      case 'u': break;
      default: return fail("bad escape");
    }
    uint32_t code = 0;
    if (!hex4(&code)) return false;
    // A high surrogate is only half a character and must be followed at once by an escaped low
    // one; a low one on its own is refused below.
    if (code >= 0xD800 && code < 0xDC00) {
      uint32_t low = 0;
      if (s_.compare(at_, 2, "\\u") != 0) return fail("lone surrogate");
      at_ += 2;
      if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail("lone surrogate");
      // Each half gives ten bits above 0x10000: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
      // = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    } else if (code >= 0xDC00 && code < 0xE000) {
      return fail("lone surrogate");
    }
    appendUtf8(code, out);
    return true;
  }

  // Appends to *out without clearing it, so callers pass an empty string. Bytes from 0x80 up are
  // copied as they are; whether they form UTF-8 is not tested here.
  bool string(std::string* out) {
    ++at_;  // the opening quote
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (c == '\\') {
        // The escape is consumed as a whole, so an escaped quote never reaches the test that ends
        // the string.
        if (!escape(out)) return false;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        return fail("control byte in a string");
      } else {
        out->push_back(c);
      }
    }
    return fail("unfinished string");
  }

  bool number(Json* out) {
    const size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // Marks the first digit behind a minus sign, so that "-" alone is refused and the test for a
    // leading zero treats "-07" like "07". A single "0" passes.
    const size_t digits = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    if (at_ == digits) return fail("value expected");
    if (s_[digits] == '0' && at_ - digits > 1) return fail("leading zero");
    bool integral = true;
    if (at_ < s_.size() && s_[at_] == '.') {
      integral = false;
      ++at_;
      const size_t fraction = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == fraction) return fail("digits expected");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      // The way a number is written decides, not its value: 1.0 and 1e3 are not integral.
      integral = false;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      const size_t exponent = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == exponent) return fail("digits expected");
    }
    const std::string text = s_.substr(start, at_ - start);
    out->kind = Json::Kind::Number;
    out->number = std::strtod(text.c_str(), nullptr);
    // Integers longer than int64 count as not integral: no type can hold them.
    out->integral = integral && text.size() <= 18;
    // At most 18 characters, sign included, stay well inside int64, so strtoll cannot overflow.
    // When integral is false, integer stays 0 and only number may be used.
    if (out->integral) out->integer = std::strtoll(text.c_str(), nullptr, 10);
    return true;
  }

  const std::string& s_;
  size_t at_ = 0;
  std::string why_;
};

// The length of the UTF-8 sequence at text[i], 0 when it is not one.
size_t sequenceLength(const std::string& text, size_t i) {
  const auto b = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  uint32_t code = 0;
  if (b < 0x80) return 1;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII, and bytes above
  // F4 because they would lie past U+10FFFF.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, code = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, code = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, code = b & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its following bytes are read.
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    // Rebuilds the code point for the range test below: E0 80 80 gives 0, less than 0x800, and is
    // refused as overlong.
    code = (code << 6) | (c & 0x3Fu);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
  if ((n == 3 && code < 0x800) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
      (code >= 0xD800 && code < 0xE000)) {
    return 0;
  }
  return n;
}

constexpr const char* kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The result is reset first, so a Json may be used again. After a failure it may hold the part
// read so far and should not be used.
bool parseJson(const std::string& text, Json* value, std::string* error) {
  *value = Json();
  return Reader(text).document(value, error);
}

bool isUtf8(const std::string& text) {
  // Advances by whole sequences, so a following byte without its lead byte is found. Empty text is
  // valid.
  for (size_t i = 0; i < text.size();) {
    const size_t n = sequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // char may be signed; without the cast, bytes from 0x80 up would be negative and be escaped as
    // control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", b);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string prettyJson(const std::string& compact) {
  std::string out;
  int depth = 0;
  bool inString = false;
  const auto newLine = [&out](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        newLine(++depth);
        break;
      }
      case '}':
      case ']':
        newLine(depth > 0 ? --depth : 0);
        out += c;
        break;
      case ',':
        out += c;
        newLine(depth);
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

std::string base64Encode(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Three bytes make 24 bits, written as four groups of six from the top: "Man" becomes "TWFu".
    const uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(kBase64[(v >> shift) & 63]);
  }
  // One or two bytes may remain. They are filled up with zero bits and the output with '=' to four
  // characters: "Ma" gives "TWE=" and "M" gives "TQ==".
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out.push_back(kBase64[(v >> 18) & 63]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict: the length must be a multiple of four, and white space is refused. On false, *bytes may
// already hold the beginning.
bool base64Decode(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  uint32_t v = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '=') {
      // '=' may stand only in the last two places, and the padding test below refuses any other
      // character after it.
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    if (padding != 0) return false;
    const char* at = std::strchr(kBase64, c);
    // strchr also finds the null that ends the alphabet, so a null byte in the text needs its own
    // test.
    if (at == nullptr || c == '\0') return false;
    v = (v << 6) | static_cast<uint32_t>(at - kBase64);
    bits += 6;
    // bits counts what is collected but not yet written. For "TWE=" it goes 6, 12, 10: two bytes
    // come out, and the two bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((v >> bits) & 0xFF));
    }
  }
  return true;
}

}  // namespace hlxcli
