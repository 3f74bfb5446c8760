// A model file reaching up into the readers: refused.
#include "model/model.hpp"
#include "inputs/readers.hpp"
