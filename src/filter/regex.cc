/*
 * Compiles an ECMAScript-style pattern into instruction programs and searches subjects with them.
 * Parser turns the pattern into a Node tree by recursive descent and stores every bracket or
 * shorthand set in the shared classes_ vector, which nodes refer to by index. Compiler flattens
 * the tree into programs_[0]; each lookahead body becomes a separate program, referenced by index
 * from a kLook instruction, and the instruction total across all programs is capped. Run simulates
 * all threads at once: a ThreadSet holds the live program counters at one subject position, and
 * the lambda add follows the non-consuming instructions. Lookaheads recurse into Run anchored at
 * the current position, and one Scratch counter per Search bounds their combined work.
 */
#include "filter/regex.h"

#include <utility>

namespace zorvex::internal {
namespace {

using Op = Regex::Op;

// Work allowed to lookahead bodies in one Search, counted in thread steps. Without lookahead the
// work is bounded by subject length times program size; a lookahead re-scans from each position.
constexpr uint64_t kLookaheadBudget = 50'000'000;

// A parse-tree node. kConcat and kAlt keep their children in pattern order; kRepeat and kLook have
// exactly one child. min and max are used only by kRepeat.
struct Node {
  enum Kind { kByte, kClass, kAny, kConcat, kAlt, kRepeat, kBegin, kEnd, kWordEdge, kNotWordEdge,
              kLook };
  Kind kind;
  uint32_t value = 0;  // byte, class index, or (lookahead) 1 when negated
  int min = 0;
  int max = 0;  // -1: unbounded
  std::vector<std::unique_ptr<Node>> children;

  explicit Node(Kind k, uint32_t v = 0) : kind(k), value(v) {}
};
using NodePtr = std::unique_ptr<Node>;

// Only ASCII letters, digits and underscore count, so bytes 0x80 and above are never word bytes.
bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Positions outside the subject count as non-word. For example, in "a cat!" position 2 has a space
// before and 'c' after, so it is an edge.
bool AtWordEdge(std::string_view s, size_t pos) {
  const bool before = pos > 0 && IsWordByte(static_cast<unsigned char>(s[pos - 1]));
  const bool after = pos < s.size() && IsWordByte(static_cast<unsigned char>(s[pos]));
  return before != after;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Precedence rises from alternation to concatenation to a quantified term to an atom. i_ is the
// cursor into p_, and depth_ counts the groups currently open.
class Parser {
 public:
  Parser(std::string_view pattern, std::vector<std::bitset<256>>& classes)
      : p_(pattern), classes_(classes) {}

  NodePtr Parse() {
    NodePtr root = ParseAlternation();
    // ParseConcat stops only at '|' or ')', and ParseAlternation consumes every '|', so any
    // leftover character is a ')' that no group closed.
    if (i_ < p_.size()) Fail("Unmatched ')' in regular expression");
    return root;
  }

 private:
  [[noreturn]] void Fail(const std::string& what) { throw RegexError(what); }
  bool More() const { return i_ < p_.size(); }
  char Peek() const { return p_[i_]; }

  NodePtr ParseAlternation() {
    auto alt = std::make_unique<Node>(Node::kAlt);
    alt->children.push_back(ParseConcat());
    while (More() && Peek() == '|') {
      ++i_;
      alt->children.push_back(ParseConcat());
    }
    // A single branch is returned bare. An empty branch, such as the last one in "a|b|", is an
    // empty kConcat that matches the empty string.
    if (alt->children.size() == 1) return std::move(alt->children[0]);
    return alt;
  }

  NodePtr ParseConcat() {
    auto seq = std::make_unique<Node>(Node::kConcat);
    while (More() && Peek() != '|' && Peek() != ')') seq->children.push_back(ParseTerm());
    return seq;
  }

  NodePtr ParseTerm() {
    bool assertion = false;
    // ParseAtom sets `assertion` for atoms that consume no byte (^, $, \b, \B and lookaheads), so
    // quantifying one such as "^*" is refused.
    NodePtr atom = ParseAtom(assertion);
    if (!More() || !IsQuantifierStart()) return atom;
    if (assertion) Fail("Nothing to repeat in regular expression");
    auto repeat = std::make_unique<Node>(Node::kRepeat);
    ParseQuantifier(repeat->min, repeat->max);
    if (More() && Peek() == '?') ++i_;  // laziness does not change whether a match exists
    // After one quantifier and an optional lazy '?', another quantifier is an error: "a**" fails
    // but "a+?b" is accepted.
    if (More() && IsQuantifierStart()) Fail("Nothing to repeat in regular expression");
    repeat->children.push_back(std::move(atom));
    return repeat;
  }

  bool IsQuantifierStart() const {
    const char c = Peek();
    return c == '*' || c == '+' || c == '?' || c == '{';
  }

  // Handles *, +, ? and the counted forms {n}, {n,} and {n,m}; an unbounded max is -1. For
  // example, "a{2,}" gives min 2 and max -1, and "a{x}" fails because a digit must follow '{'.
  void ParseQuantifier(int& min, int& max) {
    const char c = p_[i_++];
    if (c == '*') {
      min = 0, max = -1;
    } else if (c == '+') {
      min = 1, max = -1;
    } else if (c == '?') {
      min = 0, max = 1;
    } else {
      min = ParseCount();
      max = min;
      if (More() && Peek() == ',') {
        ++i_;
        max = More() && Peek() == '}' ? -1 : ParseCount();
      }
      if (!More() || Peek() != '}') Fail("Invalid quantifier in regular expression");
      ++i_;
      if (max != -1 && max < min) Fail("Invalid range in quantifier");
    }
  }

  // Any count above kMaxProgramSize would need more instructions than the program limit allows, so
  // it is refused while reading; this also keeps `value` from overflowing.
  int ParseCount() {
    if (!More() || Peek() < '0' || Peek() > '9') Fail("Invalid quantifier in regular expression");
    long value = 0;
    while (More() && Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + (p_[i_++] - '0');
      if (value > static_cast<long>(Regex::kMaxProgramSize)) {
        Fail("Regular expression is too large");
      }
    }
    return static_cast<int>(value);
  }

  // Consumes one character. A quantifier character cannot start an atom. Any other character
  // without a special meaning here, including ']' and '}', is a literal byte; ')' never arrives
  // because ParseConcat stops before it.
  NodePtr ParseAtom(bool& assertion) {
    const char c = p_[i_++];
    switch (c) {
      case '^':
        assertion = true;
        return std::make_unique<Node>(Node::kBegin);
      case '$':
        assertion = true;
        return std::make_unique<Node>(Node::kEnd);
      case '.':
        return std::make_unique<Node>(Node::kAny);
      case '(':
        return ParseGroup(assertion);
      case '[':
        return ParseClass();
      case '\\':
        return ParseEscape(assertion);
      case '*':
      case '+':
      case '?':
        // Fail is [[noreturn]], so none of these cases fall through into the next.
        Fail("Nothing to repeat in regular expression");
      case '{':
        Fail("Invalid quantifier in regular expression");
      default:
        return std::make_unique<Node>(Node::kByte, static_cast<unsigned char>(c));
    }
  }

  // depth_ bounds the recursion in both parsing and compiling. Capturing groups compile like
  // (?:...) because only whether a match exists is needed. A lookahead becomes a kLook node with
  // value 1 when negated (?!...) and 0 for (?=...).
  NodePtr ParseGroup(bool& assertion) {
    if (++depth_ > Regex::kMaxNesting) Fail("Regular expression is nested too deeply");
    NodePtr node;
    if (More() && Peek() == '?') {
      if (i_ + 1 >= p_.size()) Fail("Invalid group in regular expression");
      const char kind = p_[i_ + 1];
      i_ += 2;
      if (kind == ':') {
        node = ParseAlternation();
      } else if (kind == '=' || kind == '!') {
        node = std::make_unique<Node>(Node::kLook, kind == '!' ? 1 : 0);
        node->children.push_back(ParseAlternation());
        assertion = true;
      } else {
        Fail("Invalid group in regular expression");
      }
    } else {
      node = ParseAlternation();
    }
    if (!More() || Peek() != ')') Fail("Unmatched '(' in regular expression");
    ++i_;
    --depth_;
    return node;
  }

  // Outside brackets \b and \B are word-edge assertions, while inside brackets ParseClassAtom
  // reads \b as backspace. \1 to \9 would be backreferences and are refused, but \0 reaches
  // ParseCharEscape and means NUL.
  NodePtr ParseEscape(bool& assertion) {
    if (!More()) Fail("Trailing backslash in regular expression");
    const char c = Peek();
    if (c == 'b' || c == 'B') {
      ++i_;
      assertion = true;
      return std::make_unique<Node>(c == 'b' ? Node::kWordEdge : Node::kNotWordEdge);
    }
    if (c >= '1' && c <= '9') Fail("Backreferences are not supported in regular expressions");
    std::bitset<256> set;
    if (ParseSetEscape(set)) return ClassNode(set);
    return std::make_unique<Node>(Node::kByte, ParseCharEscape());
  }

  // \d \D \w \W \s \S, at p_[i_]; consumes it and fills `set` when it is one.
  bool ParseSetEscape(std::bitset<256>& set) {
    const char c = Peek();
    // OR-ing in 0x20 lowercases an ASCII letter, so 'D', 'W' and 'S' are recognised here too.
    const char lower = static_cast<char>(c | 0x20);
    if (lower != 'd' && lower != 'w' && lower != 's') return false;
    ++i_;
    for (int b = 0; b < 256; ++b) {
      const bool in = lower == 'd'   ? (b >= '0' && b <= '9')
                      : lower == 'w' ? IsWordByte(static_cast<unsigned char>(b))
                                     : (b == ' ' || (b >= '\t' && b <= '\r'));
      // For an upper-case escape, c != lower is true and inverts each bit. For \S at the space
      // byte, `in` is true and the bit ends up false. Whitespace means space and bytes 9 to 13 (\t
      // to \r).
      set[b] = in != (c != lower);  // upper case negates
    }
    return true;
  }

  // The byte an escape stands for, at p_[i_] (after the backslash); consumes it.
  uint32_t ParseCharEscape() {
    const char c = p_[i_++];
    switch (c) {
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'f': return '\f';
      case 'v': return '\v';
      case '0': return 0;
      case 'c':
        if (More() && ((Peek() >= 'a' && Peek() <= 'z') || (Peek() >= 'A' && Peek() <= 'Z'))) {
          // Keeps the letter's low five bits: 'J' is 74 and 74 % 32 = 10, a line feed; 'j' (106)
          // also gives 10.
          return static_cast<uint32_t>(p_[i_++] % 32);
        }
        Fail("Invalid control escape in regular expression");
      case 'x':
      case 'u': {
        const int digits = c == 'x' ? 2 : 4;
        uint32_t value = 0;
        for (int k = 0; k < digits; ++k) {
          const int h = More() ? HexValue(Peek()) : -1;
          if (h < 0) Fail("Invalid hexadecimal escape in regular expression");
          value = value * 16 + static_cast<uint32_t>(h);
          ++i_;
        }
        if (value > 0xFF) Fail("Escapes beyond \\u00FF are not supported in regular expressions");
        return value;
      }
      default:
        // An identity escape stands for the character itself, as in \. \$ or \].
        return static_cast<unsigned char>(c);
    }
  }

  // The node stores the set's index in classes_, which later becomes the kClass instruction's arg.
  NodePtr ClassNode(const std::bitset<256>& set) {
    classes_.push_back(set);
    return std::make_unique<Node>(Node::kClass, static_cast<uint32_t>(classes_.size() - 1));
  }

  NodePtr ParseClass() {
    std::bitset<256> set;
    // Only a '^' right after '[' negates; the flip happens after every member has been added. "[]"
    // is an empty set that matches nothing, and "[^]" matches any byte.
    const bool negate = More() && Peek() == '^';
    if (negate) ++i_;
    while (true) {
      if (!More()) Fail("Unmatched '[' in regular expression");
      if (Peek() == ']') {
        ++i_;
        break;
      }
      int low = ParseClassAtom(set);
      // A '-' forms a range only between two members. As the first member ("[-a]") or just before
      // ']' ("[a-]") it is literal. A range whose end is a set escape such as \d gets -1 and is
      // refused.
      if (More() && Peek() == '-' && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        const int high = ParseClassAtom(set);
        if (low < 0 || high < 0 || low > high) Fail("Invalid range in bracket expression");
        for (int b = low; b <= high; ++b) set[b] = true;
      } else if (low >= 0) {
        set[low] = true;
      }
    }
    if (negate) set.flip();
    return ClassNode(set);
  }

  // One member of a bracket expression: returns its byte, or -1 after adding a \d-like set.
  int ParseClassAtom(std::bitset<256>& set) {
    const char c = p_[i_++];
    if (c != '\\') return static_cast<unsigned char>(c);
    if (!More()) Fail("Trailing backslash in regular expression");
    // Inside brackets \b means backspace, as ECMAScript defines.
    if (Peek() == 'b') {
      ++i_;
      return '\b';
    }
    std::bitset<256> escaped;
    if (ParseSetEscape(escaped)) {
      set |= escaped;
      return -1;
    }
    return static_cast<int>(ParseCharEscape());
  }

  std::string_view p_;
  size_t i_ = 0;
  int depth_ = 0;
  std::vector<std::bitset<256>>& classes_;
};

// total_ counts instructions across every program, lookahead bodies included, and throws once the
// sum exceeds kMaxProgramSize.
class Compiler {
 public:
  explicit Compiler(std::vector<Regex::Program>& programs) : programs_(programs) {}

  // The program is built in a local and moved in at the end because Emit may emplace_back into
  // programs_ for a nested lookahead. That can reallocate the vector, which would invalidate a
  // reference into it.
  void CompileInto(const Node& root, size_t index) {
    Regex::Program program;
    Emit(root, program);
    Push(program, {Op::kMatch});
    programs_[index] = std::move(program);
  }

 private:
  uint32_t Push(Regex::Program& program, Regex::Inst inst) {
    if (++total_ > Regex::kMaxProgramSize) throw RegexError("Regular expression is too large");
    program.push_back(inst);
    return static_cast<uint32_t>(program.size() - 1);
  }
  // The index the next pushed instruction will get.
  uint32_t Here(const Regex::Program& program) const {
    return static_cast<uint32_t>(program.size());
  }

  void Emit(const Node& node, Regex::Program& program) {
    switch (node.kind) {
      case Node::kByte:
        Push(program, {Op::kByte, node.value});
        break;
      case Node::kClass:
        Push(program, {Op::kClass, node.value});
        break;
      case Node::kAny:
        Push(program, {Op::kAny});
        break;
      case Node::kBegin:
        Push(program, {Op::kBegin});
        break;
      case Node::kEnd:
        Push(program, {Op::kEnd});
        break;
      case Node::kWordEdge:
        Push(program, {Op::kWordEdge});
        break;
      case Node::kNotWordEdge:
        Push(program, {Op::kNotWordEdge});
        break;
      case Node::kConcat:
        for (const auto& child : node.children) Emit(*child, program);
        break;
      // Each branch except the last is guarded by a split (arg = the branch, arg2 = the next
      // split) and ends in a jump past the last branch. For a|b: 0 split 1,3; 1 byte a; 2 jump 4;
      // 3 byte b; the exits are patched to 4.
      case Node::kAlt: {
        std::vector<uint32_t> exits;
        for (size_t k = 0; k + 1 < node.children.size(); ++k) {
          const uint32_t split = Push(program, {Op::kSplit});
          program[split].arg = Here(program);
          Emit(*node.children[k], program);
          exits.push_back(Push(program, {Op::kJump}));
          program[split].arg2 = Here(program);
        }
        Emit(*node.children.back(), program);
        for (uint32_t exit : exits) program[exit].arg = Here(program);
        break;
      }
      case Node::kRepeat: {
        const Node& body = *node.children[0];
        // The body is emitted min times. It is emitted once more for an unbounded max, or max -
        // min more times behind splits, so counts multiply program size; this is why ParseCount
        // and Push cap it.
        for (int k = 0; k < node.min; ++k) Emit(body, program);
        // Unbounded: the split enters the body and the body jumps back to the split. For a{2,}:
        // byte a, byte a, split into a third byte a or out, jump back to the split.
        if (node.max < 0) {
          const uint32_t loop = Push(program, {Op::kSplit});
          program[loop].arg = Here(program);
          Emit(body, program);
          Push(program, {Op::kJump, loop});
          program[loop].arg2 = Here(program);
        } else {
          // Each optional copy's split exits past all remaining copies. For a{1,3}: 0 byte a; 1
          // split 2,5; 2 byte a; 3 split 4,5; 4 byte a; both arg2 are patched to 5.
          std::vector<uint32_t> exits;
          for (int k = node.min; k < node.max; ++k) {
            const uint32_t split = Push(program, {Op::kSplit});
            program[split].arg = Here(program);
            exits.push_back(split);
            Emit(body, program);
          }
          for (uint32_t exit : exits) program[exit].arg2 = Here(program);
        }
        break;
      }
      case Node::kLook: {
        // The index is reserved before the body compiles, so lookaheads nested inside it take
        // later indices.
        const size_t index = programs_.size();
        programs_.emplace_back();
        CompileInto(*node.children[0], index);
        Push(program, {Op::kLook, static_cast<uint32_t>(index), node.value});
        break;
      }
    }
  }

  std::vector<Regex::Program>& programs_;
  size_t total_ = 0;
};

// A set of program counters with O(1) insert, lookup and clear.
class ThreadSet {
 public:
  explicit ThreadSet(size_t capacity) : dense_(capacity), sparse_(capacity) {}
  bool Contains(uint32_t pc) const {
    const uint32_t slot = sparse_[pc];
    return slot < size_ && dense_[slot] == pc;
  }
  void Insert(uint32_t pc) {
    sparse_[pc] = size_;
    dense_[size_++] = pc;
  }
  void Clear() { size_ = 0; }
  uint32_t size() const { return size_; }
  const uint32_t* begin() const { return dense_.data(); }
  const uint32_t* end() const { return dense_.data() + size_; }

 private:
  std::vector<uint32_t> dense_;
  std::vector<uint32_t> sparse_;
  uint32_t size_ = 0;
};

}  // namespace

// Created fresh by each Search and shared by all nested lookahead runs, so the budget covers the
// whole search. Keeping it out of Regex leaves Search const.
struct Regex::Scratch {
  uint64_t lookahead_steps = 0;
};

// Slot 0 is created before compiling, so lookahead bodies take indices 1 and up. classes_ is
// complete before Compiler runs.
Regex::Regex(std::string_view pattern) {
  NodePtr root = Parser(pattern, classes_).Parse();
  programs_.emplace_back();
  Compiler(programs_).CompileInto(*root, 0);
}

bool Regex::Search(std::string_view subject) const {
  Scratch scratch;
  return Run(0, subject, 0, false, scratch);
}

// Returns true as soon as any thread reaches kMatch; captures and match position are never
// tracked. An unanchored run seeds pc 0 at every position, so it finds a match in any substring.
// An anchored run (a lookahead body) seeds only at `start` and stops once no thread is left.
bool Regex::Run(size_t index, std::string_view s, size_t start, bool anchored,
                Scratch& scratch) const {
  const Program& program = programs_[index];
  ThreadSet current(program.size());
  ThreadSet next(program.size());
  std::vector<uint32_t> stack;

  // Follows every non-consuming instruction from `first` at `pos`; true when one reaches kMatch.
  auto add = [&](ThreadSet& set, uint32_t first, size_t pos) {
    stack.push_back(first);
    while (!stack.empty()) {
      const uint32_t pc = stack.back();
      stack.pop_back();
      // Visiting each pc at most once per position removes duplicate threads. It also stops empty
      // loops such as (x*)* from cycling forever.
      if (set.Contains(pc)) continue;
      set.Insert(pc);
      const Inst& inst = program[pc];
      switch (inst.op) {
        case Op::kJump:
          stack.push_back(inst.arg);
          break;
        case Op::kSplit:
          stack.push_back(inst.arg2);
          // arg is pushed last so it is explored first; the order does not change whether some
          // thread reaches kMatch.
          stack.push_back(inst.arg);
          break;
        case Op::kBegin:
          if (pos == 0) stack.push_back(pc + 1);
          break;
        case Op::kEnd:
          if (pos == s.size()) stack.push_back(pc + 1);
          break;
        case Op::kWordEdge:
          if (AtWordEdge(s, pos)) stack.push_back(pc + 1);
          break;
        case Op::kNotWordEdge:
          if (!AtWordEdge(s, pos)) stack.push_back(pc + 1);
          break;
        case Op::kLook:
          // The body runs anchored at this position. A thread continues when the body's result
          // differs from the negation flag: for a(?!b) on "ab" the body matches and the flag is
          // set, so the thread dies.
          if (Run(inst.arg, s, pos, true, scratch) != (inst.arg2 != 0)) stack.push_back(pc + 1);
          break;
        case Op::kMatch:
          // The stack is emptied so the next call to add starts clean.
          stack.clear();
          return true;
        default:
          break;
      }
    }
    return false;
  };

  for (size_t pos = start;; ++pos) {
    // Threads carried over from the previous byte are already in current; the seed at pc 0 joins
    // them, and Contains skips any pc already present.
    if ((!anchored || pos == start) && add(current, 0, pos)) return true;
    // At the end of the subject no byte is left to consume; the seed above has already checked for
    // a match there.
    if (pos == s.size() || (anchored && current.size() == 0)) return false;
    const unsigned char c = static_cast<unsigned char>(s[pos]);
    for (const uint32_t pc : current) {
      const Inst& inst = program[pc];
      bool consumed = false;
      switch (inst.op) {
        case Op::kByte:
          consumed = c == inst.arg;
          break;
        case Op::kClass:
          consumed = classes_[inst.arg][c];
          break;
        case Op::kAny:
          // '.' rejects only \n and \r, so "c.t" fails on "c\nt".
          consumed = c != '\n' && c != '\r';
          break;
        default:
          break;
      }
      // Successors are added at pos + 1, so an assertion after a consumed byte sees the position
      // that follows it.
      if (consumed && add(next, pc + 1, pos + 1)) return true;
    }
    if (index != 0) {
      // Only lookahead runs pay, at current.size() + 1 per position, so even a position with no
      // threads costs a step.
      scratch.lookahead_steps += current.size() + 1;
      if (scratch.lookahead_steps > kLookaheadBudget) {
        throw RegexError("Lookahead needs too much work on this subject");
      }
    }
    // next becomes current for the following byte and is then emptied in O(1).
    std::swap(current, next);
    next.Clear();
  }
}

}  // namespace zorvex::internal
