// The equations written out as expression trees are the formulas the run
// evaluates: each tree, evaluated operation by operation, gives the rates of
// Model::equations bit for bit (light below and above 1, where the dark term
// is clipped at 0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/equation_text.hpp"
#include "model_fixture.hpp"

namespace tavix::model::testing {
namespace {

struct Values {
  const std::vector<double>& P;
  const std::vector<double>& y;
  double L;
};

// A value and, for a leaf, its name.
struct Term {
  double value;
  std::string leaf;
};

// Evaluates the tree read from `in` operation by operation.
Term eval(std::istringstream& in, const Values& v) {
  std::string tok;
  in >> tok;
  if (tok != "(") {
    if (tok == "L") return {v.L, tok};
    if (tok[0] == 'P') return {v.P[std::stoul(tok.substr(1)) - 1], tok};
    if (tok[0] == 'y') return {v.y[std::stoul(tok.substr(1)) - 1], tok};
    return {std::stod(tok), tok};
  }
  std::string op;
  in >> op;
  const Term a = eval(in, v);
  const Term b = eval(in, v);
  in >> tok;  // ")"
  if (op == "+") return {a.value + b.value, ""};
  if (op == "*") return {a.value * b.value, ""};
  if (op == "/") return {a.value / b.value, ""};
  if (op == "^") return {std::pow(a.value, b.value), ""};
  const double d = a.value - b.value;
  // (- 1 L) is the dark term, clipped at 0 as the run clips it
  const bool dark = a.leaf == "1" && b.leaf == "L";
  return {dark && d < 0 ? 0.0 : d, ""};
}

double evalText(const std::string& text, const Values& v) {
  std::string spaced;
  for (char c : text) {
    if (c == '(' || c == ')') {
      spaced += ' ';
      spaced += c;
      spaced += ' ';
    } else {
      spaced += c;
    }
  }
  std::istringstream in(spaced);
  return eval(in, v).value;
}

TEST(EquationText, TreesEvaluateToTheRatesBitForBit) {
  const std::vector<std::string> texts = equationTexts();
  ASSERT_EQ(texts.size(), static_cast<std::size_t>(kStates));
  std::mt19937_64 rng(5);
  for (double L : {0.0, 0.4, 1.0, 1.7}) {
    for (int r = 0; r < 3; ++r) {
      Inputs in;
      in.params = randomParams(rng);
      in.light = grid({{0.0, L}});
      const std::vector<double> y = randomState(rng);
      Model m(in);
      std::vector<double> d(kStates);
      m.equations(0.5, y, d);
      const Values v{in.params, y, L};
      for (int i = 0; i < kStates; ++i) {
        const double e = evalText(texts[i], v);
        EXPECT_EQ(0, std::memcmp(&e, &d[i], sizeof e))
            << "dy" << i + 1 << "/dt at light " << L << ": tree " << e << ", run " << d[i];
      }
    }
  }
}

}  // namespace
}  // namespace tavix::model::testing
