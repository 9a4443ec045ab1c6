#include "json_scan.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <vector>

#include "vosh_core/json.hpp"
#include "vosh_core/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vosh_daemon {

namespace {

unsigned char uc(char c) {
  return static_cast<unsigned char>(c);
}

// The character a one-letter escape stands for; 0 for a letter that is none
// (the 'u' form included, which takes four hex digits).
char escaped_char(char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// The first byte from `p` on that a string cannot pass over as it is: a
// quotation mark, a backslash, a control character or one outside ASCII.
// Most of a chat body is such plain text, so it is looked at in blocks.
const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed: bytes from 0x80 up read as negative, below the space too.
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), _mm_cmplt_epi8(v, space));
    if (const int mask = _mm_movemask_epi8(hit); mask != 0)
      return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    while (end - p >= 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, p, sizeof w);
      const std::uint64_t quote = w ^ (ones * '"');
      const std::uint64_t slash = w ^ (ones * '\\');
      // The lowest flagged byte is always a true hit; borrows only flag
      // bytes above one.
      const std::uint64_t found = (w & high) | ((w - ones * 0x20) & ~w & high) |
                                  ((quote - ones) & ~quote & high) |
                                  ((slash - ones) & ~slash & high);
      if (found != 0) return p + std::countr_zero(found) / 8;
      p += 8;
    }
  }
  while (p != end) {
    const unsigned char b = uc(*p);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') return p;
    ++p;
  }
  return p;
}

// The bytes that follow a backslash in a two-byte escape.
constexpr auto SHORT_ESCAPE = [] {
  std::array<bool, 256> t{};
  for (const unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
  return t;
}();

// Like skip_plain, and passes over the two-byte escapes ("\n", "\"" ...) as
// well, setting `escaped` when it does: for strings that are checked, not
// decoded. A chat history escapes a newline or a quotation mark every few
// dozen bytes, so 64 bytes are classified at once and their escapes passed
// from the bit masks.
const char* skip_text(const char* p, const char* end, bool& escaped) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 64) {
    std::uint64_t stop = 0;
    std::uint64_t slashes = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      // Signed: bytes from 0x80 up read as negative, below the space too.
      const auto s_bits = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmplt_epi8(v, space))));
      const auto b_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, slash)));
      stop |= std::uint64_t{s_bits} << (16 * i);
      slashes |= std::uint64_t{b_bits} << (16 * i);
    }
    std::size_t next = 64;
    for (;;) {
      const auto first_stop = stop != 0 ? static_cast<unsigned>(std::countr_zero(stop)) : 64u;
      if (slashes == 0 || static_cast<unsigned>(std::countr_zero(slashes)) > first_stop) {
        if (first_stop < 64) return p + first_stop;
        break;
      }
      const auto at = static_cast<unsigned>(std::countr_zero(slashes));
      if (end - (p + at) < 2 || !SHORT_ESCAPE[uc(p[at + 1])]) return p + at;
      escaped = true;
      // The escaped byte may itself be flagged: both bytes are passed.
      if (at + 2 >= 64) {
        next = at + 2;
        break;
      }
      const std::uint64_t passed = (std::uint64_t{1} << (at + 2)) - 1;
      slashes &= ~passed;
      stop &= ~passed;
    }
    p += next;
  }
#endif
  for (;;) {
    p = skip_plain(p, end);
    if (end - p < 2 || *p != '\\' || !SHORT_ESCAPE[uc(p[1])]) return p;
    escaped = true;
    p += 2;
  }
}

// The lexical layer: every step either consumes one well-formed token or
// fails, so that a text is accepted exactly when the tree reader accepts it.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // A byte order mark may open the text; it must then be whole.
  bool begin() {
    if (p_ != end_ && uc(*p_) == 0xEF) {
      if (end_ - p_ < 3 || uc(p_[1]) != 0xBB || uc(p_[2]) != 0xBF) return false;
      p_ += 3;
    }
    skip_ws();
    return true;
  }

  void skip_ws() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool at_end() const { return p_ == end_; }
  // The next byte; a NUL at the end, which no token starts with either.
  char peek() const { return p_ != end_ ? *p_ : '\0'; }
  bool take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // At a quotation mark: the whole string, its decoded text appended to
  // `out` when given.
  bool string(std::string* out) {
    ++p_;
    for (;;) {
      const char* run = p_;
      if (out != nullptr) {
        p_ = skip_plain(p_, end_);
        out->append(run, p_);
      } else {
        p_ = skip_text(p_, end_, escaped_);
      }
      if (p_ == end_) return false;
      const unsigned char c = uc(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (c < 0x20) return false;
      const char* start = p_;
      if (!utf8_character()) return false;
      if (out != nullptr) out->append(start, p_);
    }
  }

  // At a quotation mark: the whole string, and its decoded text in `out`
  // when that is at most `limit` bytes long (else `out` is left empty). A
  // longer text is checked in place, never copied.
  bool bounded_string(std::size_t limit, std::optional<std::string>& out) {
    const char* start = p_;
    escaped_ = false;
    out.reset();
    if (!string(nullptr)) return false;
    const auto raw = static_cast<std::size_t>(p_ - start - 2);
    if (!escaped_) {
      if (raw <= limit) out.emplace(start + 1, raw);
      return true;
    }
    // No escape stands for more than its six bytes ("\u0041"): a longer
    // text cannot decode to `limit` bytes or fewer.
    if (raw > 6 * limit) return true;
    std::string text;
    Reader again(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    again.string(&text);
    if (text.size() <= limit) out = std::move(text);
    return true;
  }

  // At a quotation mark: the string's text, decoded into `scratch` only
  // when it holds an escape.
  bool key(std::string& scratch, std::string_view& name) {
    const char* start = p_;
    escaped_ = false;
    if (!string(nullptr)) return false;
    if (!escaped_) {
      name = std::string_view(start + 1, static_cast<std::size_t>(p_ - start - 2));
      return true;
    }
    scratch.clear();
    Reader again(std::string_view(start, static_cast<std::size_t>(p_ - start)));
    again.string(&scratch);
    name = scratch;
    return true;
  }

  // A number token; `token()` is its text afterwards.
  bool number() {
    const char* start = p_;
    take('-');
    const char* int_start = p_;
    if (take('0')) {
    } else if (p_ != end_ && *p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    const auto int_digits = static_cast<long>(p_ - int_start);
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    long exponent = 0;
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      const bool negative = take('-');
      if (!negative) take('+');
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    token_ = std::string_view(start, static_cast<std::size_t>(p_ - start));
    integer_ = integer;
    // Below 10^308 the value is finite; beyond that the tree reader refuses
    // what reads as infinity, so read it the same way.
    if (int_digits + exponent <= 308) return true;
    const std::string text(token_);
    return std::isfinite(std::strtod(text.c_str(), nullptr));
  }
  std::string_view token() const { return token_; }
  bool token_is_integer() const { return integer_; }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // Any value, checked and skipped; `open` containers enclose it.
  bool skip_value(std::size_t open) {
    switch (peek()) {
      case '{':
      case '[':
        return skip_container(open);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

 private:
  bool skip_container(std::size_t open) {
    if (open >= vosh_core::JSON_MAX_DEPTH) return false;
    const bool object = *p_ == '{';
    const char close = object ? '}' : ']';
    ++p_;
    skip_ws();
    if (take(close)) return true;
    for (;;) {
      if (object) {
        if (peek() != '"' || !string(nullptr)) return false;
        skip_ws();
        if (!take(':')) return false;
        skip_ws();
      }
      if (!skip_value(open + 1)) return false;
      skip_ws();
      if (take(close)) return true;
      if (!take(',')) return false;
      skip_ws();
    }
  }

  bool utf8_character() {
    const auto lead = vosh_core::utf8_lead(uc(*p_));
    if (!lead) return false;
    const std::size_t more = lead->more;
    unsigned char lo = lead->lo;
    unsigned char hi = lead->hi;
    if (static_cast<std::size_t>(end_ - p_) <= more) return false;
    for (std::size_t i = 1; i <= more; ++i) {
      const unsigned char b = uc(p_[i]);
      if (b < lo || b > hi) return false;
      lo = 0x80;
      hi = 0xBF;
    }
    p_ += more + 1;
    return true;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int cp = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return -1;
      }
      cp = cp * 16 + d;
    }
    return cp;
  }

  bool escape(std::string* out) {
    escaped_ = true;
    ++p_;
    if (p_ == end_) return false;
    const char c = *p_++;
    if (c != 'u') {
      const char plain = escaped_char(c);
      if (plain == 0) return false;
      if (out != nullptr) *out += plain;
      return true;
    }
    int cp = hex4();
    if (cp < 0) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!take('\\') || !take('u')) return false;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (out != nullptr) vosh_core::append_utf8(*out, static_cast<char32_t>(cp));
    return true;
  }

  const char* p_;
  const char* end_;
  std::string_view token_;
  bool integer_ = false;
  bool escaped_ = false;
};

// Model and counts met in one value, in walk order.
struct Found {
  std::optional<std::string> model;
  std::optional<std::uint32_t> in;
  std::optional<std::uint32_t> out;

  bool empty() const { return !model && !in && !out; }
  // `later` is walked after this: the first model stays, later counts win.
  void then(Found&& later) {
    if (!model) model = std::move(later.model);
    if (later.in) in = later.in;
    if (later.out) out = later.out;
  }
};

enum class Member { Model, PromptTokens, InputTokens, CompletionTokens, OutputTokens, Other };

Member member_of(std::string_view name) {
  if (name == "model") return Member::Model;
  if (name == "prompt_tokens") return Member::PromptTokens;
  if (name == "input_tokens") return Member::InputTokens;
  if (name == "completion_tokens") return Member::CompletionTokens;
  if (name == "output_tokens") return Member::OutputTokens;
  return Member::Other;
}

// A count the tree would take: an unsigned integer that fits 32 bits, or an
// integer zero written "-0".
std::optional<std::uint32_t> count_of(const Reader& r) {
  if (!r.token_is_integer()) return std::nullopt;
  const std::string_view t = r.token();
  if (t == "-0") return 0;
  if (t.front() == '-' || t.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : t) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

class UsageScan {
 public:
  explicit UsageScan(std::string_view text) : r_(text) {}

  std::optional<Usage> run() {
    if (!r_.begin()) return std::nullopt;
    Found found;
    if (!value(0, found)) return std::nullopt;
    r_.skip_ws();
    if (!r_.at_end()) return std::nullopt;
    return Usage{std::move(found.model), found.in.value_or(0), found.out.value_or(0)};
  }

 private:
  bool value(std::size_t open, Found& found) {
    const char c = r_.peek();
    if (c == '{') return object(open, found);
    if (c == '[') return array(open, found);
    return r_.skip_value(open);
  }

  bool array(std::size_t open, Found& found) {
    if (open >= vosh_core::JSON_MAX_DEPTH) return false;
    r_.take('[');
    r_.skip_ws();
    if (r_.take(']')) return true;
    for (;;) {
      Found item;
      if (!value(open + 1, item)) return false;
      found.then(std::move(item));
      r_.skip_ws();
      if (r_.take(']')) return true;
      if (!r_.take(',')) return false;
      r_.skip_ws();
    }
  }

  bool object(std::size_t open, Found& found) {
    if (open >= vosh_core::JSON_MAX_DEPTH) return false;
    // The object's own members, each as its last value left it.
    std::optional<std::string> model;
    std::optional<std::uint32_t> counts[4];
    // Nested values that carry something, by member name: the tree walks
    // them in this order, and a repeated name drops the earlier value.
    std::map<std::string, Found, std::less<>> nested;
    std::string scratch;

    r_.take('{');
    r_.skip_ws();
    if (!r_.take('}')) {
      for (;;) {
        std::string_view name;
        if (r_.peek() != '"' || !r_.key(scratch, name)) return false;
        r_.skip_ws();
        if (!r_.take(':')) return false;
        r_.skip_ws();

        const Member m = member_of(name);
        if (!nested.empty()) {
          if (const auto it = nested.find(name); it != nested.end()) nested.erase(it);
        }
        if (m == Member::Model) model.reset();
        if (m != Member::Model && m != Member::Other) counts[static_cast<int>(m) - 1].reset();

        const char c = r_.peek();
        if (c == '{' || c == '[') {
          Found inner;
          if (!value(open + 1, inner)) return false;
          if (!inner.empty()) nested.insert_or_assign(std::string(name), std::move(inner));
        } else if (m == Member::Model && c == '"') {
          std::optional<std::string> text;
          if (!r_.bounded_string(MODEL_NAME_LIMIT, text)) return false;
          if (text && !text->empty()) model = std::move(text);
        } else if (m != Member::Model && m != Member::Other && c != '"' && c != 't' && c != 'f' &&
                   c != 'n') {
          if (!r_.number()) return false;
          counts[static_cast<int>(m) - 1] = count_of(r_);
        } else if (!r_.skip_value(open + 1)) {
          return false;
        }

        r_.skip_ws();
        if (r_.take('}')) break;
        if (!r_.take(',')) return false;
        r_.skip_ws();
      }
    }

    found.model = std::move(model);
    found.in = counts[1] ? counts[1] : counts[0];
    found.out = counts[3] ? counts[3] : counts[2];
    for (auto& [name, inner] : nested) found.then(std::move(inner));
    return true;
  }

  Reader r_;
};

// Length of the Unicode white-space character that `s` is, 0 when it is a
// whole character that is none, and -1 when it may still become one.
int white_space_char(std::string_view s) {
  const auto b0 = uc(s[0]);
  if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  const bool two = b0 == 0xC2;
  const bool three = b0 >= 0xE1 && b0 <= 0xE3;
  if (!two && !three) return 0;
  if (s.size() == 1) return -1;
  const auto b1 = uc(s[1]);
  if (two) return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  const bool lead = (b0 == 0xE1 && b1 == 0x9A) || (b0 == 0xE2 && (b1 == 0x80 || b1 == 0x81)) ||
                    (b0 == 0xE3 && b1 == 0x80);
  if (!lead) return 0;
  if (s.size() == 2) return -1;
  const auto b2 = uc(s[2]);
  if (b0 == 0xE1) return b2 == 0x80 ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return b2 == 0x80 ? 3 : 0;  // U+3000
  if (b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
  // U+2000..U+200A, U+2028, U+2029, U+202F
  return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Longest number token kept for the finiteness check; no real answer comes
// near it.
constexpr std::size_t NUMBER_TEXT_LIMIT = 1024;
// What one kept nested member costs beside its name and model.
constexpr std::size_t NESTED_ENTRY_COST = 64;

}  // namespace

// The walk of UsageScan as a state machine: one frame per open container
// with the same locals, the lexical steps of Reader resumable at any byte.
struct UsageScanner::State {
  enum class Lex : std::uint8_t {
    Lead,        // before the value: white space of a payload, a byte order mark
    Bom,         // inside the byte order mark
    Value,       // a value is due
    KeyOrClose,  // after "{"
    Key,         // after "," in an object
    Colon,
    ItemOrClose,  // after "["
    AfterValue,   // "," or the close of the innermost container
    String,
    Number,
    Literal,
    Trailer,  // after the whole value
    Failed,
  };
  enum class Str : std::uint8_t { Plain, Escape, Hex, LowBackslash, LowU, LowHex, Utf8 };
  enum class Text : std::uint8_t { Key, Model, Skip };
  enum class Num : std::uint8_t { Minus, Zero, Int, Dot, Frac, E, ExpSign, Exp };

  struct Frame {
    bool object = false;
    Member member = Member::Other;
    std::string name;
    std::optional<std::string> model;
    std::optional<std::uint32_t> counts[4];
    std::map<std::string, Found, std::less<>> nested;
    std::size_t nested_kept = 0;
    Found items;  // arrays: what the items so far carry
  };

  bool event_payload = false;
  Lex lex = Lex::Lead;
  std::vector<Frame> stack;
  std::size_t kept = 0;
  Found result;
  std::string ws;  // an incomplete Unicode white-space character

  Str str = Str::Plain;
  Text text_kind = Text::Skip;
  std::string text;
  bool text_too_long = false;
  int hex_left = 0;
  int cp = 0;
  int high = 0;
  int utf8_more = 0;
  unsigned char utf8_lo = 0x80;
  unsigned char utf8_hi = 0xBF;
  int bom_at = 0;

  Num num = Num::Int;
  std::string number;
  long int_digits = 0;
  long exponent = 0;
  bool exponent_negative = false;
  bool integer = true;

  std::string_view literal;
  std::size_t literal_at = 0;

  void fail() {
    lex = Lex::Failed;
    stack.clear();
    text.clear();
    number.clear();
  }

  static std::size_t cost_of(std::string_view name, const Found& f) {
    return name.size() + (f.model ? f.model->size() : 0) + NESTED_ENTRY_COST;
  }

  bool charge(std::size_t n) {
    kept += n;
    if (kept <= USAGE_SCAN_KEEP_LIMIT) return true;
    fail();
    return false;
  }

  // The innermost object's member whose value is being read, if any.
  Frame* member_frame() { return !stack.empty() && stack.back().object ? &stack.back() : nullptr; }

  void value_done() { lex = stack.empty() ? Lex::Trailer : Lex::AfterValue; }

  // A closed container's findings, handed to what encloses it.
  void deliver(Found&& f) {
    if (stack.empty()) {
      result = std::move(f);
      lex = Lex::Trailer;
      return;
    }
    Frame& parent = stack.back();
    if (!parent.object) {
      parent.items.then(std::move(f));
    } else if (!f.empty()) {
      const std::size_t cost = cost_of(parent.name, f);
      if (!charge(cost)) return;
      parent.nested_kept += cost;
      parent.nested.insert_or_assign(parent.name, std::move(f));
    }
    lex = Lex::AfterValue;
  }

  void open(bool object) {
    if (stack.size() >= vosh_core::JSON_MAX_DEPTH) return fail();
    stack.emplace_back().object = object;
    lex = object ? Lex::KeyOrClose : Lex::ItemOrClose;
  }

  void close() {
    Frame fr = std::move(stack.back());
    stack.pop_back();
    kept -= fr.nested_kept + fr.name.size();
    Found f;
    if (fr.object) {
      f.model = std::move(fr.model);
      f.in = fr.counts[1] ? fr.counts[1] : fr.counts[0];
      f.out = fr.counts[3] ? fr.counts[3] : fr.counts[2];
      for (auto& [name, inner] : fr.nested) f.then(std::move(inner));
    } else {
      f = std::move(fr.items);
    }
    deliver(std::move(f));
  }

  // The member named by the key just read begins: what an earlier member of
  // that name left is dropped, as the tree keeps only the last.
  void member_begins() {
    Frame& fr = stack.back();
    kept -= fr.name.size();
    fr.name = std::move(text);
    text.clear();
    if (!charge(fr.name.size())) return;
    fr.member = member_of(fr.name);
    if (const auto it = fr.nested.find(fr.name); it != fr.nested.end()) {
      const std::size_t cost = cost_of(it->first, it->second);
      fr.nested_kept -= cost;
      kept -= cost;
      fr.nested.erase(it);
    }
    if (fr.member == Member::Model) fr.model.reset();
    if (fr.member != Member::Model && fr.member != Member::Other) {
      fr.counts[static_cast<int>(fr.member) - 1].reset();
    }
    lex = Lex::Value;
  }

  void begin_string(Text kind) {
    lex = Lex::String;
    str = Str::Plain;
    text_kind = kind;
    text.clear();
    text_too_long = false;
  }

  void string_done() {
    if (text_kind == Text::Key) {
      lex = Lex::Colon;
      return;
    }
    if (text_kind == Text::Model && !text_too_long && !text.empty()) {
      stack.back().model = std::move(text);
    }
    text.clear();
    value_done();
  }

  void append(const char* from, std::size_t n) {
    if (text_kind == Text::Skip || n == 0) return;
    if (text_kind == Text::Model) {
      if (text_too_long || text.size() + n > MODEL_NAME_LIMIT) {
        text_too_long = true;
        return;
      }
    } else if (kept + text.size() + n > USAGE_SCAN_KEEP_LIMIT) {
      return fail();
    }
    text.append(from, n);
  }
  void append_code_point(int c) {
    std::string one;
    vosh_core::append_utf8(one, static_cast<char32_t>(c));
    append(one.data(), one.size());
  }

  const char* string_bytes(const char* p, const char* end) {
    while (p != end) {
      switch (str) {
        case Str::Plain: {
          const char* run = p;
          if (text_kind == Text::Skip) {
            bool escaped = false;
            p = skip_text(p, end, escaped);
          } else {
            p = skip_plain(p, end);
            append(run, static_cast<std::size_t>(p - run));
            if (lex == Lex::Failed) return end;
          }
          if (p == end) return p;
          const unsigned char c = uc(*p++);
          if (c == '"') {
            string_done();
            return p;
          }
          if (c == '\\') {
            str = Str::Escape;
          } else if (c < 0x20) {
            fail();
            return end;
          } else {
            // A byte from 0x80 up starts a character that must be whole.
            const auto lead = vosh_core::utf8_lead(c);
            if (!lead) {
              fail();
              return end;
            }
            utf8_more = lead->more;
            utf8_lo = lead->lo;
            utf8_hi = lead->hi;
            append(p - 1, 1);
            str = Str::Utf8;
          }
          break;
        }
        case Str::Utf8: {
          const unsigned char b = uc(*p);
          if (b < utf8_lo || b > utf8_hi) {
            fail();
            return end;
          }
          append(p++, 1);
          utf8_lo = 0x80;
          utf8_hi = 0xBF;
          if (--utf8_more == 0) str = Str::Plain;
          break;
        }
        case Str::Escape: {
          const char c = *p++;
          if (c == 'u') {
            hex_left = 4;
            cp = 0;
            str = Str::Hex;
            continue;
          }
          const char plain = escaped_char(c);
          if (plain == 0) {
            fail();
            return end;
          }
          append(&plain, 1);
          str = Str::Plain;
          break;
        }
        case Str::Hex:
        case Str::LowHex: {
          const int d = hex_digit(*p++);
          if (d < 0) {
            fail();
            return end;
          }
          cp = cp * 16 + d;
          if (--hex_left != 0) break;
          if (str == Str::LowHex) {
            if (cp < 0xDC00 || cp > 0xDFFF) {
              fail();
              return end;
            }
            append_code_point(0x10000 + ((high - 0xD800) << 10) + (cp - 0xDC00));
            str = Str::Plain;
          } else if (cp >= 0xD800 && cp <= 0xDBFF) {
            high = cp;
            str = Str::LowBackslash;
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail();
            return end;
          } else {
            append_code_point(cp);
            str = Str::Plain;
          }
          break;
        }
        case Str::LowBackslash:
        case Str::LowU: {
          const bool backslash = str == Str::LowBackslash;
          if (*p++ != (backslash ? '\\' : 'u')) {
            fail();
            return end;
          }
          if (backslash) {
            str = Str::LowU;
          } else {
            hex_left = 4;
            cp = 0;
            str = Str::LowHex;
          }
          break;
        }
      }
      if (lex == Lex::Failed) return end;
    }
    return p;
  }

  void begin_number(char c) {
    lex = Lex::Number;
    number.assign(1, c);
    int_digits = 0;
    exponent = 0;
    exponent_negative = false;
    integer = true;
    if (c == '-') {
      num = Num::Minus;
    } else if (c == '0') {
      num = Num::Zero;
      int_digits = 1;
    } else {
      num = Num::Int;
      int_digits = 1;
    }
  }

  void number_done() {
    if (num == Num::Minus || num == Num::Dot || num == Num::E || num == Num::ExpSign) return fail();
    const long e = exponent_negative ? -exponent : exponent;
    // As Reader::number: past 10^308 only what strtod reads as finite.
    if (int_digits + e > 308 && !std::isfinite(std::strtod(number.c_str(), nullptr))) {
      return fail();
    }
    if (Frame* fr = member_frame();
        fr != nullptr && fr->member != Member::Model && fr->member != Member::Other) {
      std::optional<std::uint32_t> count;
      if (integer) {
        if (number == "-0") {
          count = 0;
        } else if (number.front() != '-' && number.size() <= 10) {
          std::uint64_t v = 0;
          for (const char c : number) v = v * 10 + static_cast<std::uint64_t>(c - '0');
          if (v <= std::numeric_limits<std::uint32_t>::max()) count = static_cast<std::uint32_t>(v);
        }
      }
      fr->counts[static_cast<int>(fr->member) - 1] = count;
    }
    number.clear();
    value_done();
  }

  const char* number_bytes(const char* p, const char* end) {
    for (; p != end; ++p) {
      if (num == Num::Int || num == Num::Frac) {
        // Most of a number is a run of digits: taken at once.
        const char* run = p;
        while (p != end && is_digit(*p)) ++p;
        const auto n = static_cast<std::size_t>(p - run);
        if (number.size() + n > NUMBER_TEXT_LIMIT) return fail(), end;
        number.append(run, n);
        if (num == Num::Int) int_digits += static_cast<long>(n);
        if (p == end) return p;
      }
      const char c = *p;
      const bool digit = is_digit(c);
      switch (num) {
        case Num::Minus:
          if (!digit) return fail(), end;
          num = c == '0' ? Num::Zero : Num::Int;
          ++int_digits;
          break;
        case Num::Zero:
        case Num::Int:
          if (digit && num == Num::Int) {
            ++int_digits;
          } else if (c == '.') {
            num = Num::Dot;
            integer = false;
          } else if (c == 'e' || c == 'E') {
            num = Num::E;
            integer = false;
          } else {
            number_done();
            return p;
          }
          break;
        case Num::Dot:
          if (!digit) return fail(), end;
          num = Num::Frac;
          break;
        case Num::Frac:
          if (c == 'e' || c == 'E') {
            num = Num::E;
          } else if (!digit) {
            number_done();
            return p;
          }
          break;
        case Num::E:
        case Num::ExpSign:
          if (num == Num::E && (c == '-' || c == '+')) {
            exponent_negative = c == '-';
            num = Num::ExpSign;
            break;
          }
          if (!digit) return fail(), end;
          num = Num::Exp;
          [[fallthrough]];
        case Num::Exp:
          if (!digit) {
            number_done();
            return p;
          }
          if (exponent < 100000) exponent = exponent * 10 + (c - '0');
          break;
      }
      if (number.size() >= NUMBER_TEXT_LIMIT) return fail(), end;
      number.push_back(c);
    }
    return p;
  }

  // White space of a payload's edges, a character possibly cut between two
  // pieces. False when the byte at `p` begins no white space.
  bool unicode_space(const char*& p) {
    ws.push_back(*p);
    const int n = white_space_char(ws);
    if (n == 0) {
      ws.pop_back();
      return false;
    }
    ++p;
    if (n > 0) ws.clear();
    return true;
  }

  void value_start(char c) {
    switch (c) {
      case '{':
        return open(true);
      case '[':
        return open(false);
      case '"': {
        const Frame* fr = member_frame();
        return begin_string(fr != nullptr && fr->member == Member::Model ? Text::Model
                                                                         : Text::Skip);
      }
      case 't':
      case 'f':
      case 'n':
        lex = Lex::Literal;
        literal = c == 't' ? "true" : c == 'f' ? "false" : "null";
        literal_at = 1;
        return;
      default:
        if (c == '-' || is_digit(c)) return begin_number(c);
        return fail();
    }
  }

  void feed(std::string_view bytes) {
    const char* p = bytes.data();
    const char* const end = p + bytes.size();
    while (p != end) {
      switch (lex) {
        case Lex::Failed:
          return;
        case Lex::String:
          p = string_bytes(p, end);
          continue;
        case Lex::Number:
          p = number_bytes(p, end);
          continue;
        case Lex::Literal:
          if (*p++ != literal[literal_at++]) return fail();
          if (literal_at == literal.size()) value_done();
          continue;
        case Lex::Lead:
          // No white space begins with the byte order mark's first byte.
          if (event_payload && uc(*p) != 0xEF) {
            if (unicode_space(p)) continue;
            if (!ws.empty()) return fail();
          }
          if (uc(*p) == 0xEF) {
            ++p;
            lex = Lex::Bom;
            bom_at = 1;
            continue;
          }
          lex = Lex::Value;
          continue;
        case Lex::Bom:
          if (uc(*p++) != (bom_at == 1 ? 0xBB : 0xBF)) return fail();
          if (++bom_at == 3) lex = Lex::Value;
          continue;
        case Lex::Trailer:
          if (event_payload) {
            if (!unicode_space(p)) return fail();
            continue;
          }
          break;
        default:
          break;
      }
      const char c = *p;
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++p;
        continue;
      }
      ++p;
      switch (lex) {
        case Lex::Value:
          value_start(c);
          break;
        case Lex::ItemOrClose:
          if (c == ']') {
            close();
          } else {
            value_start(c);
          }
          break;
        case Lex::KeyOrClose:
        case Lex::Key:
          if (c == '}' && lex == Lex::KeyOrClose) {
            close();
          } else if (c == '"') {
            begin_string(Text::Key);
          } else {
            fail();
          }
          break;
        case Lex::Colon:
          if (c == ':') {
            member_begins();
          } else {
            fail();
          }
          break;
        case Lex::AfterValue: {
          const bool object = stack.back().object;
          if (c == ',') {
            lex = object ? Lex::Key : Lex::Value;
          } else if (c == (object ? '}' : ']')) {
            close();
          } else {
            fail();
          }
          break;
        }
        default:  // the trailer of a whole document
          fail();
          break;
      }
    }
  }

  std::optional<Usage> finish() {
    if (lex == Lex::Number) number_done();
    if (lex != Lex::Trailer || !ws.empty()) return std::nullopt;
    return Usage{std::move(result.model), result.in.value_or(0), result.out.value_or(0)};
  }
};

UsageScanner::UsageScanner(bool event_payload) : s_(std::make_unique<State>()) {
  s_->event_payload = event_payload;
}
UsageScanner::UsageScanner(UsageScanner&&) noexcept = default;
UsageScanner& UsageScanner::operator=(UsageScanner&&) noexcept = default;
UsageScanner::~UsageScanner() = default;

void UsageScanner::feed(std::string_view bytes) {
  s_->feed(bytes);
}
bool UsageScanner::failed() const {
  return s_->lex == State::Lex::Failed;
}
std::optional<Usage> UsageScanner::finish() {
  return s_->finish();
}

std::optional<std::string> scan_top_level_model(std::string_view text) {
  Reader r(text);
  if (!r.begin() || r.peek() != '{') return std::nullopt;
  r.take('{');
  r.skip_ws();
  std::optional<std::string> model;
  std::string scratch;
  if (!r.take('}')) {
    for (;;) {
      std::string_view name;
      if (r.peek() != '"' || !r.key(scratch, name)) return std::nullopt;
      r.skip_ws();
      if (!r.take(':')) return std::nullopt;
      r.skip_ws();
      if (name != "model") {
        if (!r.skip_value(1)) return std::nullopt;
      } else if (r.peek() == '"') {
        if (!r.bounded_string(MODEL_NAME_LIMIT, model)) return std::nullopt;
      } else {
        model.reset();
        if (!r.skip_value(1)) return std::nullopt;
      }
      r.skip_ws();
      if (r.take('}')) break;
      if (!r.take(',')) return std::nullopt;
      r.skip_ws();
    }
  }
  r.skip_ws();
  if (!r.at_end()) return std::nullopt;
  return model;
}

std::optional<Usage> scan_usage(std::string_view text) {
  return UsageScan(text).run();
}

}  // namespace vosh_daemon
