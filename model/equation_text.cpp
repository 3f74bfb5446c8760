// The rate equations as expression trees, written out as S-expressions: the
// one template of the formulas (model/rates.hpp) instantiated with a number
// type that records the operations instead of doing them. What the model
// documentation says of each equation and parameter is read from these trees,
// so it cannot drift from the formulas the run evaluates.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/equation_text.hpp"
#include "model/rates.hpp"

namespace tavix::model {
namespace {

// One node of an expression: a leaf ("P3", "y9", "L", "1") or an operation
// ("+", "-", "*", "/", "^") on two operands.
struct Node {
  std::string op;
  std::shared_ptr<const Node> a, b;
};

struct Sym {
  std::shared_ptr<const Node> n;
  Sym() : n(std::make_shared<Node>(Node{"0", nullptr, nullptr})) {}
  Sym(int v) : n(std::make_shared<Node>(Node{std::to_string(v), nullptr, nullptr})) {}  // NOLINT
  explicit Sym(std::string leaf) : n(std::make_shared<Node>(Node{std::move(leaf), nullptr, nullptr})) {}
  Sym(std::string op, const Sym& a, const Sym& b)
      : n(std::make_shared<Node>(Node{std::move(op), a.n, b.n})) {}
};

Sym operator+(const Sym& a, const Sym& b) { return Sym("+", a, b); }
Sym operator-(const Sym& a, const Sym& b) { return Sym("-", a, b); }
Sym operator*(const Sym& a, const Sym& b) { return Sym("*", a, b); }
Sym operator/(const Sym& a, const Sym& b) { return Sym("/", a, b); }
Sym pow(const Sym& a, const Sym& b) { return Sym("^", a, b); }
// Dark = 1 - LD1 clipped at 0: the tree keeps (- 1 L) and its readers name it
// D = max(0, 1 - L), so the comparison leaves the expression as it is.
bool operator<(const Sym&, int) { return false; }

void write(const std::shared_ptr<const Node>& n, std::string& out) {
  if (!n->a) {
    out += n->op;
    return;
  }
  out += '(';
  out += n->op;
  out += ' ';
  write(n->a, out);
  out += ' ';
  write(n->b, out);
  out += ')';
}

}  // namespace

std::vector<std::string> equationTexts() {
  // leaf names built by appending: GCC 12 warns (falsely) on "P" + to_string
  const auto leaf = [](char letter, int k) {
    std::string name(1, letter);
    name += std::to_string(k);
    return Sym(std::move(name));
  };
  const auto P = [&](int k) { return leaf('P', k); };
  const auto Y = [&](int k) { return leaf('y', k); };
  Sym pw[detail::kParamPowers];
  detail::paramPowers(P, pw);
  const detail::LightTerms<Sym> rg = detail::lightTerms(P, Sym(std::string("L")), pw);
  Sym yp[detail::kStatePowers];
  detail::statePowers(P, Y, [](const Sym& base, const Sym& e, int) { return pow(base, e); }, yp);
  Sym d[detail::kStates];
  detail::rates(P, Y, pw, yp, rg, d);
  std::vector<std::string> texts;
  texts.reserve(detail::kStates);
  for (const Sym& e : d) {
    std::string s;
    write(e.n, s);
    texts.push_back(std::move(s));
  }
  return texts;
}

}  // namespace tavix::model
