// The 17 rate equations as S-expressions of their formulas, read off the one
// template the run evaluates (model/rates.hpp): "(- (+ (* (* L P1) y13) ...".
// Leaves: P1..P70 (the parameters in force), y1..y17 (the states), L (light
// channel 1) and numbers; (- 1 L) is the dark term before its clip at 0.
#pragma once

#include <string>
#include <vector>

namespace tavix::model {

std::vector<std::string> equationTexts();

}  // namespace tavix::model
